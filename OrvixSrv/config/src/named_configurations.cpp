// Taking named configurations away again: removing one from every domain, and renaming one (a copy under
// the new name in every domain, the renamed CONFIGURATIONS entry, then the old name dropped in memory).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/command_mapping.h"
#include "config/config_flow_host.h"
#include "config/config_handler.h"
#include "config/domain_data.h"
#include "config/server_config_keys.h"

namespace OrvixSrv {

namespace {

// The host's domains in its order, then the server's own.
std::vector<std::string> touched_domains(IConfigFlowHost* host) {
    std::vector<std::string> domains = host != nullptr ? host->domain_names() : std::vector<std::string>();
    domains.emplace_back(kServerDomain);
    return domains;
}

// Erases the name from the copy readers do not use, turns the readers over to it and then erases it from
// the old copy too. A thread that is already writing this store gets RECURSION and nothing changes.
ErrorValue drop_from_store(DomainStorePtr const& store, std::string const& name) {
    DomainStore::WriteGuard guard(store);
    if (guard.depth() > 1) return ErrorValue::RECURSION;
    guard->configurations.erase(name);
    guard.publish();
    guard->configurations.erase(name);
    return ErrorValue::SUCCESS;
}

}  // namespace

ErrorValue ConfigHandler::remove_configuration(Context const& context, std::string const& name) {
    IConfigFlowHost* const host = flow_host_.load();
    IConfigStorage* const storage = host != nullptr ? host->storage() : nullptr;
    ErrorValue result = ErrorValue::SUCCESS;
    for (std::string const& domain : touched_domains(host)) {
        Context const own = context.with_domain(domain.c_str());
        std::optional<std::string> const guid = host != nullptr ? host->extension_guid(domain.c_str()) : std::nullopt;
        if (!guid) {
            if (result == ErrorValue::SUCCESS) result = ErrorValue::EXTENSION_CONFIG;
            continue;
        }
        // The memory is cleared whatever the storage answers; its failure is kept when it is the first.
        ErrorValue const stored =
            storage != nullptr ? storage->remove_configuration(own, *guid, name).result() : ErrorValue::SUCCESS;
        if (result == ErrorValue::SUCCESS) result = stored;
        if (drop_from_store(find_domain_config(domain.c_str()), name) == ErrorValue::RECURSION) {
            return ErrorValue::RECURSION;
        }
    }
    return result;
}

ErrorValue ConfigHandler::rename_configuration(Context const& context, std::string const& old_name,
                                               std::string const& new_name) {
    Value names;
    get_value(ValueRef(names), kConfigurationsKey, kServerDomain, kDefaultConfiguration);
    if (names.type() != ValueType::Vector) return ErrorValue::ENTRY_NOT_FOUND;
    uint64_t position = 0;
    for (; position < names.size(); ++position) {
        ConstValueRef const entry = ConstValueRef(names)[position];
        if (entry.type() == ValueType::String && old_name == entry.get_string()) break;
    }
    if (position == names.size()) return ErrorValue::ENTRY_NOT_FOUND;

    // Everything is gathered before anything changes, so a domain that cannot take part leaves all as it was.
    struct Copy {
        std::string domain;
        std::string guid;
        Value data;
    };
    IConfigFlowHost* const host = flow_host_.load();
    std::vector<Copy> copies;
    for (std::string& domain : touched_domains(host)) {
        std::optional<std::string> guid = host != nullptr ? host->extension_guid(domain.c_str()) : std::nullopt;
        if (!guid) return ErrorValue::EXTENSION_CONFIG;
        Value data;
        get_value(ValueRef(data), "", domain.c_str(), old_name.c_str());
        if (data.type() == ValueType::Null) return ErrorValue::EXTENSION_CONFIG;
        copies.push_back({std::move(domain), std::move(*guid), std::move(data)});
    }

    ConfigWriteOptions options;
    options.configuration = new_name;
    options.commit_synchronously = true;
    for (Copy& copy : copies) {
        Command command;
        command.mapper()->set_state_flags(kCommandStateConfig);
        command.set_write_value(std::move(copy.data));
        ErrorValue const copied = execute_config_command(context.with_domain(copy.domain.c_str()), &command, options,
                                                         copy.guid, true, std::nullopt);
        if (copied != ErrorValue::SUCCESS) {
            remove_configuration(context, new_name);
            return copied;
        }
    }

    ValueRef(names)[position].set(std::string_view(new_name));
    // CONFIGURATIONS belongs to the server's own configuration, whichever domain the caller came from.
    ResultPair const written = write_value(context.with_domain(kServerDomain), kConfigurationsKey, names);
    if (written != ErrorValue::SUCCESS) {
        remove_configuration(context, new_name);
        return written.result();
    }

    for (Copy const& copy : copies) {
        if (drop_from_store(find_domain_config(copy.domain.c_str()), old_name) == ErrorValue::RECURSION) {
            return ErrorValue::RECURSION;
        }
    }
    return ErrorValue::SUCCESS;
}

}  // namespace OrvixSrv
