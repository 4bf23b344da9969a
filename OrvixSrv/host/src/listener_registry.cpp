/*
 * Keeps listeners in a map from listener type to records, held as two copies behind a left-right
 * lock, so lookups can read one copy while a write changes the other. A write runs its function
 * once per copy, so whatever must be decided or done a single time is either stored between the
 * passes or tied to the first pass. Registration checks the request, binds it to a domain, builds
 * the record, passes script, export and HTTP listeners on to the file handler and files the
 * record. Removal and rebinding walk the same map, and lookups hand out copies of the records.
 */
#include "host/listener_registry.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "Helper/value_types.h"
#include "files/file_handler.h"

namespace OrvixSrv {

namespace {

// Identity is the pointer alone; the name a listener was filed under plays no part.
bool holds_listener(std::vector<Listener> const& records, IOrvixSrvListener const* listener) {
    return std::any_of(records.begin(), records.end(),
                       [listener](Listener const& record) { return record.listener == listener; });
}

bool is_http(ListenerType type) { return type == ListenerType::Http || type == ListenerType::AsyncHttp; }

// Elements that are not objects with an Int "flags" and a Vector "paths" are skipped, and so are the
// elements of "paths" that are not strings.
std::shared_ptr<std::vector<ConfigListenerSetting>> parse_config_settings(ConstValueRef settings) {
    // For example, [{flags: 1, paths: ["a", 7]}, {flags: 1}] yields one setting with the single
    // path "a": the 7 is not a string, and the second element has no "paths" vector. An element
    // whose paths are all skipped is still kept, with an empty list.
    auto parsed = std::make_shared<std::vector<ConfigListenerSetting>>();
    for (uint64_t i = 0; i < settings.size(); ++i) {
        ConstValueRef const element = settings[i];
        if (!same_value_kind(element.type(), ValueType::Map)) continue;
        ConstValueRef const flags = element["flags"];
        ConstValueRef const paths = element["paths"];
        if (flags.type() != ValueType::Int || paths.type() != ValueType::Vector) continue;
        ConfigListenerSetting setting;
        setting.flags = flags.get_int32();
        for (uint64_t j = 0; j < paths.size(); ++j) {
            ConstValueRef const path = paths[j];
            if (path.type() == ValueType::String) setting.paths.emplace_back(path.get_string());
        }
        parsed->push_back(std::move(setting));
    }
    return parsed;
}

}  // namespace

// One registration across the two passes of its write. What depends on more than the copy being written
// (the named domain's state, the parsed settings, the event strand) is settled on the first pass and reused
// on the second, so both copies take the same decision and hold the same record: a second strand would let
// one listener's events overlap.
struct ListenerRegistry::Registration {
    IOrvixSrvListener* listener = nullptr;
    // Empty until the first pass has asked the listener, then reused, so both copies file the
    // record under the same type.
    std::optional<ListenerType> type;
    std::string name;
    std::string registrar;
    ConstValueRef settings;

    // Tells "not looked up yet" from "looked up and refused"; accepted alone could not.
    bool bound = false;
    bool accepted = false;
    // The domain the listener is filed under, null when the name is a special one. The owner below
    // is that same domain, or for a special name the registrar's own domain.
    std::shared_ptr<IDomain> domain;
    std::shared_ptr<IDomain> owner;

    // The result of build_record, kept so that the second pass repeats the first one's answer
    // instead of building again.
    std::optional<ErrorValue> built;
    Listener record;
};

ListenerRegistry::ListenerRegistry(IListenerRegistryHost& host)
    : host_(host), lock_(std::make_shared<LeftRightLock<ListenerMap>>()) {}

ErrorValue ListenerRegistry::register_listener(Context const& ctx, IOrvixSrvListener* listener, char const* name,
                                               Value const* settings) {
    if (is_ended_state(host_.host_state())) return ErrorValue::SHUTDOWN;
    // Stands in for missing settings: its type is Null, which build_record accepts for every
    // listener type. It lives until the write has returned.
    Value const no_settings;
    Registration registration;
    registration.listener = listener;
    registration.registrar = ctx.domain();
    // Without a name the listener is filed under the domain that registers it.
    registration.name = name != nullptr ? name : registration.registrar;
    registration.settings = settings != nullptr ? ConstValueRef(*settings) : ConstValueRef(no_settings);
    return lock_->write([this](ListenerMap* map, UpdateIndex index,
                               Registration& pending) { return register_pass(map, index, pending); },
                        registration);
}

ErrorValue ListenerRegistry::register_pass(ListenerMap* map, UpdateIndex index, Registration& registration) {
    Registration& r = registration;
    if (r.listener == nullptr) return ErrorValue::INVALID_PARAMETER;
    // Asked inside the write, so that a listener that registers from its type() is refused as a recursion.
    if (!r.type) r.type = r.listener->type();
    ListenerType const type = *r.type;
    // Each pass looks into its own copy, so the record pushed by the first pass does not make the
    // second one answer UNIQUE. The same listener is refused even under another name.
    if (auto const found = map->find(type); found != map->end() && holds_listener(found->second, r.listener)) {
        return ErrorValue::UNIQUE;
    }
    // Only Config and Subscription listeners may be filed under a name other than their
    // registrar's. For the other types name and registrar are therefore equal, which
    // unregister_domain_listeners relies on when it clears the file handler by name.
    if (r.name != r.registrar && type != ListenerType::Config && type != ListenerType::Subscription) {
        return ErrorValue::NOT_IMPLEMENTED;
    }
    if (!r.bound) bind_domains(r);
    if (!r.accepted) return ErrorValue::UNEXPECTED;

    // Creates the type's entry if it is missing, before the record is known to be valid. Refused
    // settings can thus leave an empty vector, which lookups treat like a missing type.
    std::vector<Listener>& records = (*map)[type];
    // The domain's mark and the file handler's tables are single: set once, from the first pass.
    bool const first = index == UpdateIndex::First;
    // Marking the domain before the record is built is no problem for Auth: build_record returns
    // errors only for Config and Event listeners.
    if (first && type == ListenerType::Auth && r.domain != nullptr) {
        r.domain->set_auth_extension(true);
        host_.update_auth_extension_hint(r.name);
    }
    if (!r.built) r.built = build_record(r);
    if (*r.built != ErrorValue::SUCCESS) return *r.built;

    if (FileHandler* const files = host_.file_handler(); first && files != nullptr) {
        if (type == ListenerType::Script && r.domain != nullptr) add_script_listeners(*files, r.record);
        if (type == ListenerType::Export) files->insert_export_listener(r.name, r.record);
        if (is_http(type)) files->insert_http_listener(r.name, r.record);
    }
    // Both copies receive the same record, including its shared pointers, so an Event listener has
    // one strand whichever copy a reader sees.
    records.push_back(r.record);
    return ErrorValue::SUCCESS;
}

void ListenerRegistry::bind_domains(Registration& r) const {
    // Set before any check, so a refusal also holds for the second pass, even if the domain
    // changes its state in between.
    r.bound = true;
    if (!host_.is_special_name(r.name)) {
        // The stored state: a domain whose configuration is invalid may still register its listeners.
        std::shared_ptr<IDomain> domain = host_.get_domain(r.name);
        if (domain == nullptr) return;
        DomainState const state = domain->stored_state();
        if (state != DomainState::Loaded && state != DomainState::Initialized) return;
        r.accepted = true;
        r.owner = domain;
        r.domain = std::move(domain);
        return;
    }
    // A special name has no domain object, so domain stays null. The owner stays null too when the
    // registrar is itself a special name.
    r.accepted = true;
    if (!host_.is_special_name(r.registrar)) r.owner = host_.get_domain(r.registrar);
}

ErrorValue ListenerRegistry::build_record(Registration& r) const {
    Listener& record = r.record;
    record.name = r.name;
    record.registrar = r.registrar;
    record.domain = r.domain;
    record.owner = r.owner;
    record.listener = r.listener;
    record.type = *r.type;

    ValueType const settings_type = r.settings.type();
    // With Null settings config_settings is left untouched, whereas an empty vector stores an
    // empty list.
    if (record.type == ListenerType::Config && settings_type != ValueType::Null) {
        if (settings_type != ValueType::Vector) return ErrorValue::INVALID_TYPE;
        record.config_settings = parse_config_settings(r.settings);
    }
    if (record.type == ListenerType::Event) {
        if (settings_type != ValueType::Null) {
            // Stricter than the Config settings: a wrong kind here fails the whole registration
            // instead of being skipped. A missing "handleDiagnostics" keeps the record's default.
            if (!same_value_kind(settings_type, ValueType::Map)) return ErrorValue::INVALID_TYPE;
            if (r.settings.contains("handleDiagnostics")) {
                ConstValueRef const diagnostics = r.settings["handleDiagnostics"];
                if (diagnostics.type() != ValueType::Bool) return ErrorValue::INVALID_TYPE;
                record.handle_diagnostics = diagnostics.get_bool();
            }
        }
        // Before the host pool exists there is nothing to deliver events on.
        if (std::shared_ptr<boost::asio::io_context> pool = host_.pool_context(); pool != nullptr) {
            record.strand = std::make_shared<StrandWithKeepalive>(std::move(pool));
        }
    }
    return ErrorValue::SUCCESS;
}

// Files the record once per extension in the domain's manifest. The caller makes sure the record
// has a domain, so the name is not a special one.
void ListenerRegistry::add_script_listeners(FileHandler& files, Listener const& record) const {
    Value const manifest = host_.domain_manifest(record.name);
    ConstValueRef const extensions = manifest["fileExtensions"];
    if (extensions.type() != ValueType::Vector) return;
    for (uint64_t i = 0; i < extensions.size(); ++i) {
        ConstValueRef const extension = extensions[i]["fileExtension"];
        if (extension.type() == ValueType::String)
            files.add_script_listener(extension.get_string(), record.name, record);
    }
}

void ListenerRegistry::unregister_listener(IOrvixSrvListener* listener) {
    if (is_ended_state(host_.host_state()) || listener == nullptr) return;
    // From inside a write on the same thread the write answers RECURSION, and nothing happens.
    std::optional<ListenerType> type;
    // The type is asked once and handed to both passes by reference, so both copies search the
    // same entry. A listener that is not registered changes nothing and still gives SUCCESS.
    lock_->write(
        [](ListenerMap* map, UpdateIndex, IOrvixSrvListener* removed, std::optional<ListenerType>& removed_type) {
            if (!removed_type) removed_type = removed->type();
            auto const found = map->find(*removed_type);
            if (found == map->end()) return ErrorValue::SUCCESS;
            std::erase_if(found->second, [removed](Listener const& record) { return record.listener == removed; });
            if (found->second.empty()) map->erase(found);
            return ErrorValue::SUCCESS;
        },
        listener, type);
}

// Takes no lock itself, so it must run inside a write, once per copy. Records are matched by
// registrar, not by name: if A filed a Config listener under B, removing B's listeners leaves it
// and removing A's takes it away.
ErrorValue ListenerRegistry::unregister_domain_listeners(ListenerMap* map, UpdateIndex index, char const* domain) {
    // Must come before the string is built, which a null pointer would make undefined.
    if (domain == nullptr) return ErrorValue::SUCCESS;
    std::string const name = domain;
    // The file handler's tables are single: emptied once, from the first pass.
    FileHandler* const files = index == UpdateIndex::First ? host_.file_handler() : nullptr;
    for (auto& [type, records] : *map) {
        bool const removed =
            std::erase_if(records, [&](Listener const& record) { return record.registrar == name; }) > 0;
        // The file handler is touched only for types that lost a record in this pass, and never on
        // the second pass, where files is null.
        if (!removed || files == nullptr) continue;
        if (type == ListenerType::Script) files->remove_domain_listeners(name);
        if (type == ListenerType::Export) files->erase_export_listener(name);
        if (is_http(type)) files->erase_http_listener(name);
    }
    // Done after the loop, because erasing entries while iterating over the map would invalidate
    // the loop's iterator.
    std::erase_if(*map, [](auto const& entry) { return entry.second.empty(); });
    return ErrorValue::SUCCESS;
}

// Points the records filed under a name at another domain object without registering them again,
// so strands and parsed settings survive. Matching goes by name here, which includes listeners
// that a different domain registered.
ErrorValue ListenerRegistry::rebind_domain_listeners(ListenerMap* map, UpdateIndex, std::string const& name,
                                                     std::shared_ptr<IDomain> const& domain) {
    for (auto& [type, records] : *map) {
        for (Listener& record : records) {
            if (record.name != name) continue;
            // The owner is replaced only if it is the domain being rebound; a registrar with
            // another name keeps its place.
            if (record.owner != nullptr && name == record.owner->name()) record.owner = domain;
            record.domain = domain;
        }
    }
    return ErrorValue::SUCCESS;
}

ErrorValue ListenerRegistry::unregister_domain_listeners(char const* domain) {
    return lock_->write([this](ListenerMap* map, UpdateIndex index,
                               char const* removed) { return unregister_domain_listeners(map, index, removed); },
                        domain);
}

ErrorValue ListenerRegistry::rebind_domain_listeners(std::string const& name, std::shared_ptr<IDomain> const& domain) {
    return lock_->write(
        [this](ListenerMap* map, UpdateIndex index, std::string const& rebound, std::shared_ptr<IDomain> const& to) {
            return rebind_domain_listeners(map, index, rebound, to);
        },
        name, domain);
}

// With a domain the records are returned whatever state that domain is in. Without one, records of
// domains that are not Initialized are dropped, while those without a domain object stay.
std::vector<Listener> ListenerRegistry::get_listeners(ListenerType type, char const* domain) const {
    if (domain != nullptr) return listeners_filed_under(type, host_.listener_key_for_domain(domain));
    // The vector is copied inside the read section, so the caller can use the result while later
    // writes change the map.
    std::vector<Listener> all = lock_->read([type](ListenerMap const& map) {
        auto const entry = map.find(type);
        return entry != map.end() ? entry->second : std::vector<Listener>();
    });
    // Outside the read section: the domains' states are asked of the domain objects.
    std::erase_if(all, [](Listener const& record) {
        return record.domain != nullptr && record.domain->state() != DomainState::Initialized;
    });
    return all;
}

std::vector<Listener> ListenerRegistry::listeners_filed_under(ListenerType type, std::string const& key) const {
    return lock_->read([&](ListenerMap const& map) {
        std::vector<Listener> found;
        if (auto const entry = map.find(type); entry != map.end()) {
            std::copy_if(entry->second.begin(), entry->second.end(), std::back_inserter(found),
                         [&](Listener const& record) { return record.name == key; });
        }
        return found;
    });
}

// The order of types is a priority: the first type with a result wins, and results are never
// merged. With {Http, AsyncHttp}, AsyncHttp listeners are returned only if no Http listener was
// found.
std::vector<Listener> ListenerRegistry::get_listeners_of_types(std::vector<ListenerType> const& types,
                                                               char const* domain) const {
    // The domain's key is looked up once, not once per type.
    std::optional<std::string> const key =
        domain != nullptr ? std::optional<std::string>(host_.listener_key_for_domain(domain)) : std::nullopt;
    for (ListenerType const type : types) {
        // Without a domain the state filter applies per type, so a type whose listeners all belong
        // to domains that are not Initialized counts as empty and the next type is tried.
        std::vector<Listener> found = key ? listeners_filed_under(type, *key) : get_listeners(type, nullptr);
        if (!found.empty()) return found;
    }
    return {};
}

}  // namespace OrvixSrv
