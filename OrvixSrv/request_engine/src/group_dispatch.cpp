// The run of one command group: the checks that concern the whole group and each of its commands, the
// reauthentication data, the domain, the global listeners' veto, and then the server's own loop or the
// domain's request listeners. A group that fails before it runs is answered at once, every command
// carrying the failure, so that its request never waits for it.

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "auth/session_data.h"
#include "config/command_mapping.h"
#include "config/domain.h"
#include "config/extension_config.h"
#include "engine_flags.h"
#include "host/ext_host.h"
#include "request_engine/command_handler.h"
#include "requests/command_paging.h"
#include "values/json_enum_form.h"

namespace OrvixSrv {
namespace {

// Takes one command group from its first check to a dispatch or a finished answer. run_group goes
// through the commands in order, notes the first failure it meets and acts on it only after the
// domain and the listeners have had their turn. A refused group goes through answer_failed_group,
// which puts the failure on the commands and completes the response. run_extension_group answers
// nothing itself when it refuses a group, but reports through `dispatched` that run_group has to.
// State is also kept in the flags of the group and command mappers, which can still hold those of
// an earlier run, so run_group clears old ones before it goes on.
constexpr uint32_t kGroupNoSymbols = static_cast<uint32_t>(CommandGroupFlag::NoSymbols);
constexpr uint32_t kGroupApiCall = static_cast<uint32_t>(CommandGroupFlag::ApiCall);

constexpr char kMixedOnlineOffline[] = "Combining online and offline symbols is not supported.";
constexpr char kMixedDomains[] = "Combining different domains in one command group is not allowed.";
constexpr char kMissingExtensionDataStart[] = "The command does not contain extension data for domain '";
constexpr char kSurplusExtensionData[] = "The given extension data domains do not exist in symbol mapping.";

// The mapper's source name goes before the command's own name. With neither, the result is "", as
// a std::string must not be built from a null pointer.
std::string symbol_name_of(Command const& command) {
    ICommandMapper const* const state = command.mapper();
    char const* const name = state != nullptr ? state->source_name() : nullptr;
    if (name != nullptr && *name != '\0') return name;
    return command.name() != nullptr ? command.name() : "";
}

// The extension data of the command names every domain the symbol requires, and no domain beyond them.
ResultPair check_extension_data(Command const& command, SymbolSettings const& settings) {
    ConstValueRef const data = command.extension_data();
    if (!data.bound() || data.type() == ValueType::Null) return {};
    // The server's own domain is in the set from the start, so a symbol that requires it is
    // satisfied without the client naming it.
    std::set<std::string, std::less<>> names = {kServerDomain};
    if (data.get_object().bound()) {
        for (auto const& [name, value] : data.get_object().entries()) names.emplace(name);
    }
    for (std::string const& domain : settings.extension_data_domains) {
        auto const found = names.find(domain);
        if (found == names.end()) return ResultPair(ErrorValue::API, kMissingExtensionDataStart + domain + "'.");
        // Each required domain is struck off, so what remains is surplus. Data for A and B with
        // only A required leaves B and fails; with A and C required, the search fails at C and the
        // message names it.
        names.erase(found);
    }
    // The server's name is still there when the symbol did not require it, and must not count as
    // surplus.
    names.erase(kServerDomain);
    if (!names.empty()) return ResultPair(ErrorValue::API, kSurplusExtensionData);
    return {};
}

// The "OrvixSrv" part of the command's extension data, made an object when it is not one.
ValueRef server_extension_data(Command& command) {
    ValueRef data = command.extension_data();
    if (!data.get_object().bound()) {
        // A value that is not an object is replaced as a whole. `data` is fetched again because
        // the reference was taken before the new value was set; the same holds for `part` below.
        command.set_extension_data(Value().set_type(ValueType::Struct));
        data = command.extension_data();
    }
    ValueRef part = data[kServerDomain];
    if (!part.bound() || !part.get_object().bound()) {
        data.get_object().insert_or_update(kServerDomain, Value().set_type(ValueType::Struct));
        part = data[kServerDomain];
    }
    return part;
}

// Without a previous session the command's extension data stays untouched, and no server part is
// created. The pair holds the user name first and the session id second. An existing
// "userBeforeReauthentication" member is overwritten, so the session's facts replace whatever the
// command brought under that name.
void add_reauthentication(Command& command, SessionFacts const& session, RequestData const& request) {
    if (!session.previous_session) return;
    ValueRef part = server_extension_data(command);
    Value before;
    before.set_type(ValueType::Struct);
    ValueRef(before).get_object().insert_or_update("userName", Value(session.previous_session->first.c_str()));
    ValueRef(before).get_object().insert_or_update("sessionId", Value(session.previous_session->second.c_str()));
    part.get_object().insert_or_update("userBeforeReauthentication", before);
    if (request.reauthentication.type() != ValueType::Null) {
        part.get_object().insert_or_update("reauthentication", request.reauthentication);
    }
    if (request.reviewer.type() != ValueType::Null) part.get_object().insert_or_update("reviewer", request.reviewer);
}

}  // namespace

void CommandHandler::answer_failed_group(CommandHandlerRequestPtr const& request, CommandGroup& group,
                                         Context const& context, ResultPair const& result) {
    ICommandGroupMapper* const group_state = group.mapper();
    // The flag stays on the group, and by it the next run knows that it has old results to reset.
    group_state->set_state_flags(group_state->state_flags() | kGroupServerError);
    std::string const text = result.text();
    for (std::size_t i = 0; i < group.size(); ++i) {
        Command& command = *group[i];
        // The same failure goes on every command, also on those that had passed their own checks,
        // and replaces the server result they held.
        command.mapper()->set_server_result(result.result());
        command.set_reason(text);
        finish_command(context, command, group, &host_.config_handler());
    }
    // The whole group counts as one answer for its domain, and that number is set before done()
    // hands the answer in.
    request->set_expected_answers(group.domain(), 1);
    request->response()->done(context, &group);
}

// Returns the failure the group was answered with, or the outcome of its run. A failed check does
// not return at once but sets `failed`, which keeps the listeners from being called and leads to
// answer_failed_group further down.
ResultPair CommandHandler::run_group(CommandHandlerRequestPtr const& request, CommandGroup& group,
                                     Context const& context, RunOptions const& options) {
    ResultPair result;
    bool failed = false;
    // The domain may be null here. That is judged only after the loop, because offline commands
    // can still move the group to the server's domain.
    std::shared_ptr<IDomain> domain = host_.get_domain(group.domain());
    ICommandGroupMapper* const group_state = group.mapper();
    bool const api_call = (group_state->state_flags() & kGroupApiCall) != 0;
    RequestData& data = *request->request_data();
    // Only the client's address and the kept previous session are read: not a copy of the whole record.
    SessionFacts session;
    host_.sessions().get_session_facts(request->context().session(), session);
    std::string const& client_address = session.client_ip;
    bool seen_offline = false;
    bool seen_online = false;
    for (std::size_t i = 0; i < group.size() && !failed; ++i) {
        Command& command = *group[i];
        std::string const symbol = symbol_name_of(command);
        // Only read/write requests from a known address count towards the flood limit, so the runs
        // of a subscription and API calls do not use it up. The count is asked per address and
        // symbol, once for each command the loop reaches.
        if (data.request_type == RequestData::kReadWrite && !client_address.empty() && !api_call) {
            ResultPair const flood = host_.requests().check_symbol_flood_protection(client_address, symbol);
            if (flood.result() != ErrorValue::SUCCESS) {
                result = flood;
                failed = true;
                break;
            }
        }
        ICommandMapper* const state = command.mapper();
        // Left set from an earlier run, this flag would mark the command as finished before the
        // present run has answered it.
        state->set_state_flags(state->state_flags() & ~kCommandStateAnswerFinished);
        if (api_call) {
            uint32_t const flags = state->state_flags();
            // A command that was not found says nothing about online or offline, so it takes no
            // part in the group checks. It also skips the extension data check and the
            // reauthentication data.
            if ((flags & kCommandStateNotFound) != 0) continue;
            ((flags & kCommandStateOffline) != 0 ? seen_offline : seen_online) = true;
            // With an offline command first and an online one second, the group is refused at the
            // second. The server's own domain accepts the mixture, and without a domain the
            // decision is left to the look-up after the loop.
            if (seen_offline && seen_online && domain && !domain->is_host_extension()) {
                result = ResultPair(ErrorValue::API, kMixedOnlineOffline);
                failed = true;
                break;
            }
            char const* const own = command.domain() != nullptr ? command.domain() : "";
            // A configuration symbol may stand in a group of another domain. A command without a
            // domain compares as "", which differs from a named group domain and is refused.
            if (std::string_view(own) != group.domain() && (flags & kCommandStateConfigSymbol) == 0) {
                result = ResultPair(ErrorValue::API, kMixedDomains);
                failed = true;
                break;
            }
            command.set_processed_start(Timestamp(0));
            command.set_processed_end(Timestamp(0));
        }
        // Only extension data is checked against the symbol, so a command without any needs no look-up.
        ConstValueRef const extension_data = std::as_const(command).extension_data();
        std::optional<SymbolSettings> const settings =
            extension_data.bound() && extension_data.type() != ValueType::Null
                ? host_.config_handler().symbol_settings(symbol.c_str())
                : std::nullopt;
        if (settings) {
            ResultPair const checked = check_extension_data(command, *settings);
            if (checked.result() != ErrorValue::SUCCESS) {
                result = checked;
                failed = true;
                break;
            }
        }
        // This comes after the check, so the part it adds is not part of what is checked as the
        // command's own extension data.
        add_reauthentication(command, session, data);
    }

    // Only API calls set `seen_offline`, so for other requests a missing domain stays missing.
    if (seen_offline && !domain) domain = host_.get_domain(kServerDomain);
    if (!domain) {
        // An error the first command already carries tells more than the general message about the
        // domain, so it is preferred. An empty group has no such error and gets INVALID_DOMAIN.
        ErrorValue const first = group.empty() ? ErrorValue::SUCCESS : group[0]->result();
        if (first != ErrorValue::SUCCESS) {
            result = ResultPair(first);
        } else {
            result = ResultPair(ErrorValue::INVALID_DOMAIN,
                                std::string("Domain ") + group.domain() + " does not exist or is not initialized.");
        }
        failed = true;
    }

    if (!failed) {
        Context listener_context = context;
        // The result is kept from before the call so that an old error is not taken for a veto.
        // Only a change from SUCCESS to an error in a group of one command stops the group; with
        // two or more commands, results set by a listener stay on the commands and the group goes
        // on.
        ErrorValue const before = group.size() == 1 ? group[0]->server_result() : ErrorValue::SUCCESS;
        bool const called =
            host_.requests().notify_global_request_listeners(data.request_hash, group, listener_context, false);
        if (called && group.size() == 1 && before == ErrorValue::SUCCESS &&
            group[0]->server_result() != ErrorValue::SUCCESS) {
            char const* const reason = group[0]->reason();
            result = ResultPair(group[0]->server_result(), reason != nullptr ? reason : "");
            failed = true;
        }
    }

    // A failed login goes before any other failure. Only the text of the earlier failure is kept,
    // and it is empty when there was none.
    if (data.error_code == ErrorValue::AUTH_FAILED) {
        answer_failed_group(request, group, context, ResultPair(ErrorValue::AUTH_FAILED, result.text()));
        return ResultPair(ErrorValue::AUTH_FAILED, result.text());
    }
    if (!failed && (group_state->state_flags() & kGroupServerError) != 0) {
        // Left from an earlier run of a subscription.
        group.set_result(0);
        group_state->set_state_flags(group_state->state_flags() & ~kGroupServerError);
        for (std::size_t i = 0; i < group.size(); ++i) {
            Command& command = *group[i];
            // A command marked invalid keeps its refusal; resetting it would turn it into a
            // success that never ran.
            if ((command_state(command) & kCommandStateInvalid) == 0) {
                command.mapper()->set_server_result(ErrorValue::SUCCESS);
            }
            // The command counts as changed, so that the recovery is reported even where the value
            // is the same as before the error.
            command.set_changed(true);
        }
    }
    if (failed) {
        answer_failed_group(request, group, context, result);
        return result;
    }
    if ((group_state->state_flags() & kGroupNoSymbols) == 0) {
        if (domain->is_host_extension()) return run_server_group(request, group, options);
        bool dispatched = false;
        ResultPair const ran = run_extension_group(request, context, group, domain, dispatched);
        // A domain that has taken the group also owes the answer, so answering here as well would
        // complete the group twice. IGNORE is not passed on as an error but becomes an empty
        // result.
        if (dispatched) return ran.result() == ErrorValue::IGNORE ? ResultPair() : ran;
        // The domain did not take the group: it is answered here, whatever the failure was.
        answer_failed_group(request, group, context, ran);
        return ran;
    }
    // No command of the group may run: each carries its refusal already.
    if (data.request_type == RequestData::kSubscription) {
        for (std::size_t i = 0; i < group.size(); ++i) {
            Command& command = *group[i];
            // In a subscription only the refused commands are marked as changed and finished; for
            // other request types the group goes out as it stands.
            if ((command_state(command) & kCommandStateInvalid) == 0) continue;
            command.set_changed(true);
            finish_command(context, command, group, &host_.config_handler());
        }
    }
    request->set_expected_answers(group.domain(), 1);
    request->response()->done(context, &group);
    // `result` is still the empty success here, since every failure has returned above.
    return result;
}

ResultPair CommandHandler::run_extension_group(CommandHandlerRequestPtr const& request, Context const& context,
                                               CommandGroup& group, std::shared_ptr<IDomain> const& domain) {
    bool dispatched = false;
    // The flag is dropped, so a caller of this overload cannot tell a refusal from an error that
    // the dispatch itself returned.
    return run_extension_group(request, context, group, domain, dispatched);
}

ResultPair CommandHandler::run_extension_group(CommandHandlerRequestPtr const& request, Context const& context,
                                               CommandGroup& group, std::shared_ptr<IDomain> const& domain,
                                               bool& dispatched) {
    // Cleared first, so that each early return below reports a group that was not taken.
    dispatched = false;
    ICommandGroupMapper* const group_state = group.mapper();
    ExtensionConfig* const config = domain ? domain_extension_config(*domain) : nullptr;
    // Without an extension config there are three cases: a loaded entry that is offline gives
    // DOMAIN_DISABLED, a remote domain goes on to the dispatch, and anything else is
    // INVALID_DOMAIN. The message uses the group's name when there is no domain to ask.
    if (config == nullptr) {
        std::optional<DomainEntry> const entry = host_.get_loaded_domain_entry(group.domain());
        if (entry && entry->status == DomainEntryStatus::Offline) return ResultPair(ErrorValue::DOMAIN_DISABLED);
        if (!domain || !domain->is_remote()) {
            return ResultPair(ErrorValue::INVALID_DOMAIN,
                              std::string("Domain '") + (domain ? domain->name() : group.domain()) + "' not loaded.");
        }
    }
    group_state->set_state_flags(group_state->state_flags() & ~kGroupServerError);
    // A remote domain can arrive here without a config, and its state is then not checked. For the
    // others the error flag, just cleared, is set again when the domain is not ready.
    if (config != nullptr && config->state() != DomainState::Initialized) {
        group_state->set_state_flags(group_state->state_flags() | kGroupServerError);
        ResultPairBuilder builder(ErrorValue::INIT);
        builder << "Domain state: " << domain_state_text(config->state());
        return builder.to_result_pair();
    }
    // Set before the call, because a group whose dispatch returns an error still counts as taken.
    dispatched = true;
    return ResultPair(request->dispatch_group(context, &group));
}

}  // namespace OrvixSrv
