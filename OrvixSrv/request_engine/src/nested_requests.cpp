// The nested requests of the listings, the user commands and the two schema questions, and what they share
// with the symbol commands. AddSymbols' own request is in add_symbols_request.cpp, the schema comparison in
// schema_renames.cpp.

#include "nested_requests.h"

#include <stdexcept>
#include <string_view>
#include <utility>

#include "Helper/server_names.h"
#include "Helper/string_helper.h"
#include "Helper/user_names.h"
#include "Helper/value_types.h"
#include "auth/user_settings.h"
#include "config/domain.h"
#include "config/extension_config.h"
#include "definitions_command.h"
#include "host/ext_host.h"
#include "symbol_commands.h"

namespace OrvixSrv {
namespace {
// Its own namespace: a unity build joins the engine's files.
namespace nested {

constexpr char kProperties[] = "properties";
constexpr char kState[] = "state";
constexpr char kMappedSymbolSchema[] = "mappedSymbolSchema";
constexpr char kSymbolSchemaMember[] = "symbolSchema";
constexpr char kSymbolMember[] = "symbol";
constexpr char kSchemaMember[] = "SCHEMA";
constexpr char kDomainMember[] = "DOMAIN";
constexpr char kAccessMember[] = "ACCESS";
constexpr char kSettingsMember[] = "settings";
constexpr char kUserNameMember[] = "name";
constexpr char kUserDomainMember[] = "domain";
constexpr char kUserGroupsMember[] = "groups";
// Used in two ways: it is taken off the front of a sub-symbol mapping, and it joins a user's
// domain and name, so that "D" and "ann" become "D::ann".
constexpr std::string_view kSubsymbolSeparator{"::"};
// Compiled symbol schemas are written back in this form.
constexpr uint32_t kCompiledSchemaDocument = 128;
// From this command version on, IsSymbolOutdated answers a struct and ListUsers each user's settings.
constexpr double kStructuredAnswerVersion = 2.0;

// The three texts below are thrown as std::runtime_error when the groups of a nested request do
// not have the number of groups or commands its finish relies on.
constexpr char kListSymbolsOneCommand[] = "ListSymbols should only forward to one command";
constexpr char kListUsersOneCommand[] = "ListUsers should only forward to one command";
constexpr char kOneServerGroup[] = "there must be exactly one command group for the server domain";

// The user settings ListUsers shows from command version 2 on, beside their configuration keys.
struct UserSettingKey {
    // The name the answer shows the setting under; key is the last step of its path in the
    // configuration.
    char const* member;
    char const* key;
};
constexpr UserSettingKey kListedUserSettings[] = {
    {"autoLogoff", kUserAutoLogoffKey},
    {"locale", kUserLocaleKey},
    {"timeZone", kUserTimeZoneKey},
    {"timeFormatLocale", kUserTimeFormatLocaleKey},
};

// Any value that is not a string gives empty text, so callers can pass a member without checking
// its type first.
std::string text_of(ConstValueRef value) {
    return value.type() == ValueType::String ? std::string(value.get_string()) : std::string();
}

// The member made an object when it is none (an absent one is added first).
ValueRef object_member(ValueRef parent, char const* name) {
    // A member can only be put into an object, so the parent is converted before it is indexed.
    if (!is_object_type(parent.type())) parent.set_type(ValueType::Struct);
    ValueRef member = parent[name];
    if (!member.bound()) {
        parent.get_object().insert(name, Value().set_type(ValueType::Struct));
        // The first look-up was made before the member existed and refers to nothing, so it has to
        // be repeated after the insert.
        member = parent[name];
    }
    if (!is_object_type(member.type())) member.set_type(ValueType::Struct);
    return member;
}

// The answer of a one-command nested request, its extension result, reason and result taken into the parent's
// command. None (and the parent failed INVALID_SYMBOL) when the domain answered no command or more than one, so
// that the parent is answered either way.
Command* take_schema_answer(CommandGroup& group, Command& command) {
    // An empty group is covered by the same test, so group[0] is read only when it exists.
    Command* const answer = group.size() == 1 ? group[0] : nullptr;
    if (answer == nullptr) {
        command.mapper()->set_server_result(ErrorValue::INVALID_SYMBOL);
        command.set_extension_result(0);
        command.set_reason(std::string("Domain '") + group.domain() + "' answered no schema.");
        return nullptr;
    }
    // Copied before the caller judges the answer: a caller that then replaces both results still
    // leaves the domain's reason on the parent's command.
    command.set_extension_result(answer->extension_result());
    command.set_reason(answer->reason());
    command.mapper()->set_server_result(answer->server_result());
    return answer;
}

// Either result alone means failure, because a domain can refuse through its extension result
// while the server result still says SUCCESS.
bool answer_failed(Command const& answer) {
    return answer.server_result() != ErrorValue::SUCCESS || answer.extension_result() != 0;
}

}  // namespace nested
}  // namespace

// ---- Shared helpers

void answer_symbol_state(Command& command, SymbolState state, Value const* mapped_schema, Value const* symbol_schema) {
    char const* const name = symbol_state_name(state);
    // The form follows the version of the command being answered: 1.0 gets the bare state name and
    // the schemas are dropped, while 2.0 gets the struct.
    if (command.version() < nested::kStructuredAnswerVersion) {
        command.set_read_value(Value(name));
        return;
    }
    Value answer;
    ObjectView const members = answer.set_type(ValueType::Struct).get_object();
    members.insert(nested::kState, Value(name));
    // Both members are present for a difference even when a pointer is null, in which case an
    // empty Value takes the schema's place.
    if (state == SymbolState::SchemaDifference) {
        members.insert(nested::kMappedSymbolSchema, mapped_schema != nullptr ? *mapped_schema : Value());
        members.insert(nested::kSymbolSchemaMember, symbol_schema != nullptr ? *symbol_schema : Value());
    }
    command.set_read_value(std::move(answer));
}

// The server's own manifest comes from the configuration access, not from a domain look-up. For
// other names, an unknown domain and a domain without an extension configuration end alike, with
// the manifest still in its initial state.
Value domain_manifest_of(ExtHost& host, std::string const& domain) {
    Value manifest;
    if (domain == kServerDomain) {
        host.config_access().server_manifest(manifest);
        return manifest;
    }
    std::shared_ptr<IDomain> const found = host.get_domain(domain.c_str());
    if (ExtensionConfig const* const config = found ? domain_extension_config(*found) : nullptr) {
        manifest = config->manifest();
    }
    return manifest;
}

bool add_internal_symbols(ExtHost& host, std::string const& domain, ValueRef properties) {
    Value config_document;
    bool has_schema = false;
    {
        // The guard lives only in this block. The schema is written out to config_document, so
        // that the domain look-up and the building of the list run after the guard is released.
        DomainStore::ReadGuard const store(host.config_handler().find_domain_config(domain.c_str()));
        // A store made by this look-up holds nothing: the domain has no configuration data.
        if (store->configurations.empty() && !store->schema) return false;
        if (store->schema) {
            store->schema->to_value(ValueRef(config_document), 0);
            has_schema = true;
        }
    }
    // Configurations without a schema are enough for a true result, but they give no symbols, so
    // properties stays as it was.
    if (!has_schema) return true;
    std::shared_ptr<IDomain> const found = host.get_domain(domain.c_str());
    // An unknown domain is treated like a remote one: nothing is added, and the caller does not
    // see a failure.
    if (!found || found->is_remote()) return true;
    // The builder's failure (a manifest that is no object) leaves the listing without the domain's own symbols.
    (void)build_domain_symbol_list(host.config_handler(), properties, domain, domain_manifest_of(host, domain),
                                   std::move(config_document));
    return true;
}

// ---- ListSymbolsNestedRequest

ListSymbolsNestedRequest::ListSymbolsNestedRequest(CommandHandler& handler, NestedRequestParent parent, Context context,
                                                   std::shared_ptr<RequestData> request,
                                                   std::vector<std::string> domains)
    : NestedAsyncRequest(handler, std::move(parent), std::move(context), std::move(request)),
      domains_(std::move(domains)) {}

// The constructor is private, which std::make_shared could not reach, so the object is created
// with new and handed to its shared_ptr at once.
std::shared_ptr<ListSymbolsNestedRequest> ListSymbolsNestedRequest::create(CommandHandler& handler,
                                                                           NestedRequestParent parent, Context context,
                                                                           std::shared_ptr<RequestData> request,
                                                                           std::vector<std::string> domains) {
    return std::shared_ptr<ListSymbolsNestedRequest>(new ListSymbolsNestedRequest(
        handler, std::move(parent), std::move(context), std::move(request), std::move(domains)));
}

// Builds one entry per requested domain in the parent's read value, then records the symbol
// version. The loop runs over domains_ and not over the groups, so a domain with no group or with
// a failed answer still gets an entry holding its internal symbols.
bool ListSymbolsNestedRequest::finish() {
    Command* const command = parent_.command;
    if (command == nullptr) return true;
    ValueRef read = command->read_value();
    if (!is_object_type(read.type())) read.set_type(ValueType::Struct);
    for (std::string const& domain : domains_) {
        // The entry starts as an empty struct, replacing whatever the read value held under that
        // name. The reference is taken after the insert, so that it points at the stored entry.
        read.get_object().insert_or_update(domain, Value().set_type(ValueType::Struct));
        ValueRef member = read[domain];
        auto const group = request_data_->command_groups.find(domain);
        if (group != request_data_->command_groups.end()) {
            if (group->second.size() != 1) throw std::runtime_error(nested::kListSymbolsOneCommand);
            Command& answer = *group->second[0];
            // A failed answer is left out without failing the parent; the entry then shows only
            // what add_internal_symbols finds.
            if (!nested::answer_failed(answer)) member.set(std::as_const(answer).read_value());
        }
        // The answer may have replaced the struct with a value of another type, and "properties"
        // needs an object to hang on.
        if (!is_object_type(member.type())) member.set_type(ValueType::Struct);
        ValueRef const properties = nested::object_member(member, nested::kProperties);
        // One domain without configuration data fails the whole command, with the domain's name as
        // the reason. The loop stops there, so later domains get no entry and the symbol version
        // option is not written.
        if (!add_internal_symbols(host_, domain, properties)) {
            command->set_reason(domain);
            command->mapper()->set_server_result(ErrorValue::EXTENSION_CONFIG);
            command->set_extension_result(static_cast<uint32_t>(ErrorValue::EXTENSION_CONFIG));
            return true;
        }
    }
    int32_t const version = host_.schema_storage().change_count();
    // Taken before the option is overwritten below, so that the comparison is against the version
    // the command came with.
    std::optional<int64_t> const held = held_symbol_version(*command);
    Value* const options = command->symbol_options();
    if (!is_object_type(options->type())) options->set_type(ValueType::Struct);
    options->get_object().insert_or_update(kSymbolVersionOption, Value(version));
    // An optional without a value differs from every number, so a command that holds no version
    // counts as changed. With a change count of 7, a held 7 leaves the flag alone, while a held 6
    // or none sets it.
    if (held != version) command->set_changed(true);
    return true;
}

// ---- ListUsersNestedRequest

std::shared_ptr<ListUsersNestedRequest> ListUsersNestedRequest::create(CommandHandler& handler,
                                                                       NestedRequestParent parent, Context context,
                                                                       std::shared_ptr<RequestData> request) {
    return std::shared_ptr<ListUsersNestedRequest>(
        new ListUsersNestedRequest(handler, std::move(parent), std::move(context), std::move(request)));
}

// Joins the name lists of all answering domains into one vector of structs, each with the user's
// name, domain and groups, and adds the listed settings from version 2 on. The names come from the
// domains, but groups and settings are read from the server's configuration.
bool ListUsersNestedRequest::finish() {
    Command* const command = parent_.command;
    if (command == nullptr) return true;
    Value users;
    // A view into users, which therefore must not be moved until the loops are done.
    VectorView const list = users.set_type(ValueType::Vector).get_vector();
    bool const with_settings = command->version() >= nested::kStructuredAnswerVersion;
    ConfigHandler& config = host_.config_handler();
    for (auto& [domain, group] : request_data_->command_groups) {
        if (group.size() != 1) throw std::runtime_error(nested::kListUsersOneCommand);
        // The listing runs with the caller's groups: a domain whose listing the caller may not run names
        // nobody, whatever its command was left holding.
        if (group[0]->server_result() != ErrorValue::SUCCESS) continue;
        ConstValueRef const names = std::as_const(*group[0]).read_value();
        // An answer that is no vector adds nobody, and an element that is no string is skipped;
        // neither fails the command.
        if (names.type() != ValueType::Vector) continue;
        for (uint64_t i = 0; i < names.size(); ++i) {
            if (names[i].type() != ValueType::String) continue;
            std::string const name = names[i].get_string();
            Value user;
            ObjectView const members = user.set_type(ValueType::Struct).get_object();
            members.insert(nested::kUserNameMember, Value(std::string_view(name)));
            members.insert(nested::kUserDomainMember, Value(std::string_view(domain)));
            // Reads one setting of this user at the path users group, domain, name, key. The
            // domain is named in the capture list because a structured binding cannot be captured
            // by a plain & before C++20.
            auto setting = [&, &domain = domain](char const* key) {
                Value found;
                config.get_value_at(ValueRef(found), {kUserGroupUsers, domain, name, key}, kServerDomain);
                return found;
            };
            // Groups are shown at every version; only the members in the block below depend on it.
            members.insert(nested::kUserGroupsMember, setting(kUserGroupsKey));
            if (with_settings) {
                for (nested::UserSettingKey const& listed : nested::kListedUserSettings) {
                    members.insert(listed.member, setting(listed.key));
                }
            }
            list << std::move(user);
        }
    }
    command->set_read_value(std::move(users));
    return true;
}

// ---- OutdatedSymbolsNestedRequest

std::shared_ptr<OutdatedSymbolsNestedRequest>
OutdatedSymbolsNestedRequest::create(CommandHandler& handler, NestedRequestParent parent, Context context,
                                     std::shared_ptr<RequestData> request) {
    return std::shared_ptr<OutdatedSymbolsNestedRequest>(
        new OutdatedSymbolsNestedRequest(handler, std::move(parent), std::move(context), std::move(request)));
}

// Reduces the single server group of checks to a map from symbol to state. With three checks, of
// which one is up to date, one differs and one failed, the map holds just the one that differs; an
// empty group gives an empty map.
bool OutdatedSymbolsNestedRequest::finish() {
    auto& groups = request_data_->command_groups;
    // Tested before the parent's command is looked at, so a wrong grouping throws even when there
    // is no command to answer.
    if (groups.size() != 1 || groups.begin()->first != kServerDomain) {
        throw std::runtime_error(nested::kOneServerGroup);
    }
    Command* const command = parent_.command;
    if (command == nullptr) return true;
    Value outdated;
    outdated.set_type(ValueType::Map);
    CommandGroup const& group = groups.begin()->second;
    for (std::size_t i = 0; i < group.size(); ++i) {
        Command const& check = *group[i];
        if (check.server_result() != ErrorValue::SUCCESS) continue;
        ConstValueRef const state = check.read_value();
        // Only the plain text form is understood. A check sent with version 2 or above is answered
        // with a struct by answer_symbol_state and would be left out here, so the checks have to
        // be sent below that version.
        if (state.type() != ValueType::String) continue;
        if (std::string_view(state.get_string()) == symbol_state_name(SymbolState::UpToDate)) continue;
        std::string const symbol = nested::text_of(check.write_value()[nested::kSymbolMember]);
        // The name comes from the check's own write value, since its answer holds only the state.
        // A symbol checked twice keeps the later state, and a check whose symbol is no string
        // lands under the empty name.
        outdated.get_object().insert_or_update(symbol, Value(state));
    }
    command->set_read_value(std::move(outdated));
    return true;
}

// ---- AddOrChangeUserNestedRequest

std::shared_ptr<AddOrChangeUserNestedRequest>
AddOrChangeUserNestedRequest::create(CommandHandler& handler, NestedRequestParent parent, Context context,
                                     std::string const& domain, std::string const& command, Value write_value) {
    // context is this call's own parameter, taken by value, so the domain is set on it before it
    // moves into the request.
    context.set_domain(domain.c_str());
    return std::shared_ptr<AddOrChangeUserNestedRequest>(new AddOrChangeUserNestedRequest(
        handler, std::move(parent), std::move(context), one_command_record(domain, command, std::move(write_value))));
}

// Takes over the outcome of the domain's command first, then stores the settings the parent's
// write value gives for the user. The order matters, because the settings must not be written for
// a user the domain did not accept.
void AddOrChangeUserNestedRequest::on_group_answered(CommandGroup& group) {
    Command* const command = parent_.command;
    if (command == nullptr || group.size() != 1) return;
    copy_command_outcome(*group[0], *command);
    // An internal group's answers are not finished, so a domain's refusal shows in its extension result alone:
    // a refused user gets no settings.
    if (nested::answer_failed(*command)) return;
    UserArgument const user = parse_user_argument(std::as_const(*command).write_value(), false);
    // The domain's outcome, already copied, stands when the user argument cannot be parsed; just
    // the settings are skipped.
    if (user.result != ErrorValue::SUCCESS) return;
    ConstValueRef const given = std::as_const(*command).write_value()[nested::kSettingsMember];
    Value const settings = user_settings_to_value(given);
    ErrorValue const stored = host_.config_handler().update_user_group_users(
        settings, user.domain + std::string(nested::kSubsymbolSeparator) + user.name, *command, false, true);
    // The result of storing replaces the domain's success, so the command reports a failure when
    // the settings could not be stored although the domain accepted the user.
    command->mapper()->set_server_result(stored);
    command->set_extension_result(0);
}

// ---- AddSymbolGetSchemaNestedRequest

AddSymbolGetSchemaNestedRequest::AddSymbolGetSchemaNestedRequest(CommandHandler& handler, NestedRequestParent parent,
                                                                 Context context, Context caller,
                                                                 std::shared_ptr<RequestData> request,
                                                                 std::string symbol_name, Value user_groups)
    : NestedAsyncRequest(handler, std::move(parent), std::move(context), std::move(request)),
      caller_context_(std::move(caller)), symbol_name_(std::move(symbol_name)), user_groups_(std::move(user_groups)) {}

std::shared_ptr<AddSymbolGetSchemaNestedRequest>
AddSymbolGetSchemaNestedRequest::create(CommandHandler& handler, NestedRequestParent parent, Context context,
                                        std::string const& domain, Value mapping, std::string symbol_name,
                                        Value user_groups) {
    // Two contexts are needed: the copy is pointed at the target domain to ask for the schema,
    // while the caller's context stays unchanged for the later checks and for adding the symbol.
    // The copy has to be made before context is moved. For a domain "D" the command sent is
    // "D.GetSchema".
    Context nested_context = context;
    nested_context.set_domain(domain.c_str());
    return std::shared_ptr<AddSymbolGetSchemaNestedRequest>(
        new AddSymbolGetSchemaNestedRequest(handler, std::move(parent), std::move(nested_context), std::move(context),
                                            one_command_record(domain, domain + kGetSchemaSuffix, std::move(mapping)),
                                            std::move(symbol_name), std::move(user_groups)));
}

// Finishes AddSymbol once the schema has arrived: the schema goes into the parent's entry, is
// compiled, and the entry then passes the complexity check, the adding and the granting of access.
// Each of these runs only if the one before succeeded, and the last result reached becomes the
// command's.
void AddSymbolGetSchemaNestedRequest::on_group_answered(CommandGroup& group) {
    Command* const command = parent_.command;
    if (command == nullptr) return;
    Command const* const answer = nested::take_schema_answer(group, *command);
    if (answer == nullptr) return;
    if (nested::answer_failed(*answer)) {
        // The domain's own results are replaced by one server error, but its reason, copied by
        // take_schema_answer, remains for the client.
        command->mapper()->set_server_result(ErrorValue::INVALID_SYMBOL);
        command->set_extension_result(0);
        return;
    }

    // This is the parent's write value itself and not a copy, so the schema put in below is part
    // of the entry that the configuration handler receives.
    ValueRef const entry = command->write_value();
    if (!is_object_type(entry.type())) entry.set_type(ValueType::Struct);
    std::string const domain = nested::text_of(ConstValueRef(entry)[nested::kDomainMember]);
    // Stored before compiling, since the compiler reads the schema from the entry. If it does not
    // compile, this raw form stays and the complexity check is given a null schema.
    entry.get_object().insert_or_update(nested::kSchemaMember, Value(std::as_const(*answer).read_value()));
    JsonSchemaResult const compiled =
        JsonSchema::from_value(host_.schema_storage(), SchemaKey{std::string(kSymbolSchemaNamespace), domain},
                               ConstValueRef(entry)[nested::kSchemaMember], 0, {});
    if (compiled.schema) {
        // Written out to a separate value first, so the member that was compiled is replaced only
        // when its new form is complete.
        Value document;
        compiled.schema->to_value(ValueRef(document), nested::kCompiledSchemaDocument);
        entry.get_object().insert_or_update(nested::kSchemaMember, std::move(document));
        command->mapper()->set_server_result(ErrorValue::SUCCESS);
    }

    ConfigHandler& config = host_.config_handler();
    ValueRecord const& groups = parent_user_groups();
    uint32_t const number = parent_request_number();
    // Has to be paired with the removal below, under the same domain and number. The steps in
    // between therefore collect their failure in result and do not return early.
    config.add_subscription_hash(kServerDomain, number);
    ErrorValue result = config.check_symbol_complexity(caller_context_, groups, *command, entry, compiled.schema);
    if (result == ErrorValue::SUCCESS) {
        result = config.add_symbol(caller_context_, groups, *command, entry, symbol_name_, domain);
    }
    if (result == ErrorValue::SUCCESS) {
        // Access is granted by symbol name, so this comes after the symbol has been added.
        int32_t const access = ConstValueRef(entry)[nested::kAccessMember].get_int32();
        result = host_.access().set_symbol_group_access(caller_context_, symbol_name_, user_groups_,
                                                        static_cast<int8_t>(access), true);
    }
    config.remove_subscription_hash(kServerDomain, number);
    // Replaces the interim SUCCESS set after compiling. The extension result carries the same code
    // as a number.
    command->mapper()->set_server_result(result);
    command->set_extension_result(static_cast<uint32_t>(result));
}

// ---- IsSymbolOutdatedGetSchemaNestedRequest

IsSymbolOutdatedGetSchemaNestedRequest::IsSymbolOutdatedGetSchemaNestedRequest(
    CommandHandler& handler, NestedRequestParent parent, Context context, std::shared_ptr<RequestData> request,
    Value mapped_schema, std::string subsymbol_mapping)
    : NestedAsyncRequest(handler, std::move(parent), std::move(context), std::move(request)),
      subsymbol_mapping_(std::move(subsymbol_mapping)), mapped_schema_(std::move(mapped_schema)) {}

std::shared_ptr<IsSymbolOutdatedGetSchemaNestedRequest>
IsSymbolOutdatedGetSchemaNestedRequest::create(CommandHandler& handler, NestedRequestParent parent, Context context,
                                               std::string const& domain, std::string const& mapping,
                                               Value mapped_schema, std::string subsymbol_mapping) {
    context.set_domain(domain.c_str());
    return std::shared_ptr<IsSymbolOutdatedGetSchemaNestedRequest>(new IsSymbolOutdatedGetSchemaNestedRequest(
        handler, std::move(parent), std::move(context),
        one_command_record(domain, domain + kGetSchemaSuffix, Value(std::string_view(mapping))),
        std::move(mapped_schema), std::move(subsymbol_mapping)));
}

// Compares the schema kept with the symbol against the one its domain gives now. The comparison
// always ends in a state for the client, while a missing or ambiguous answer leaves the
// INVALID_SYMBOL failure that take_schema_answer has set.
void IsSymbolOutdatedGetSchemaNestedRequest::on_group_answered(CommandGroup& group) {
    Command* const command = parent_.command;
    if (command == nullptr) return;
    Command const* const answer = nested::take_schema_answer(group, *command);
    if (answer == nullptr) return;
    if (nested::answer_failed(*answer)) {
        // Unlike in AddSymbol, a refused schema is a valid answer to the question: the command
        // succeeds and its state says that the symbol is invalid.
        command->mapper()->set_server_result(ErrorValue::SUCCESS);
        command->set_extension_result(0);
        answer_symbol_state(*command, SymbolState::InvalidSymbol, nullptr, nullptr);
        return;
    }

    // A copy of its own, because it may be cut down to a part below and schemas_match changes it.
    Value current(std::as_const(*answer).read_value());
    std::string const part = Strings::without_prefix(subsymbol_mapping_, nested::kSubsymbolSeparator);
    // With a mapping such as "::bid" only the part "bid" of the domain's schema is compared. An
    // empty mapping, or one of nothing but the separator, compares the whole schema.
    if (!subsymbol_mapping_.empty() && !part.empty()) {
        // A std::string must not be built from a null pointer, so a group without a domain name is
        // given empty text.
        char const* const answering = group.domain() != nullptr ? group.domain() : "";
        JsonSchemaResult const compiled =
            JsonSchema::from_value(host_.schema_storage(), SchemaKey{std::string(kSymbolSchemaNamespace), answering},
                                   ConstValueRef(current), 0, {});
        // If the schema does not compile, current stays whole and the comparison runs against the
        // full schema.
        if (compiled.schema) current = compiled.schema->path_to_value(part, 0, 0);
    }
    std::string const domain = group.domain() != nullptr ? group.domain() : "";
    // Has to come before schemas_match, which changes the spellings that the renames are drawn
    // from.
    DefinitionRenames const renames = build_definition_renames(domain, mapped_schema_, current);
    // schemas_match changes its arguments, so it works on a copy and mapped_schema_ keeps the
    // schema as it was handed in.
    Value stored = mapped_schema_;
    bool const equal = schemas_match(renames, stored, current);
    // Both schemas are passed for either state, in the form the comparison left them in;
    // answer_symbol_state uses them only for a difference, and only from version 2 on.
    answer_symbol_state(*command, equal ? SymbolState::UpToDate : SymbolState::SchemaDifference, &stored, &current);
}

}  // namespace OrvixSrv
