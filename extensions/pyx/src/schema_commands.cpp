// ListSymbols and GetSchema: the symbols of the configured runtimes as JSON schemas, which the server uses to
// offer and check the extension's symbols. Both answer from the schema cache and build no schema themselves.

#include <utility>
#include <vector>

#include "command_table.h"
#include "device_states.h"
#include "pyx/pyx_result_codes.h"
#include "pyx_connection.h"
#include "symbol_handles.h"
#include "symbol_resolution.h"

namespace OrvixPyx {

using OrvixSrv::Command;
using OrvixSrv::ConstValueRef;
using OrvixSrv::ExtensionResult;
using OrvixSrv::ExtensionResultBuilder;
using OrvixSrv::Value;
using OrvixSrv::ValueRef;
using OrvixSrv::ValueType;

namespace {

// A path whose value comes through a property or a method call cannot be mapped. The resolution's access flags
// tell it: bits 0 to 2 for a path that ends at a property (with or without getter) or a method, bit 3 for a
// member behind one of those.
constexpr uint16_t kThroughCallFlags = 0x0F;

constexpr char kAllDisabledText[] =
    "Got no data for any of the configured runtimes and at least one of the configured runtimes is disabled";
constexpr char kNothingListedText[] = "Got no data for any of the configured runtimes, none of which is disabled";
constexpr char kNoWriteValueText[] = "No write-value given";
constexpr char kWrongWriteValueText[] = "Write-value has the wrong type";
constexpr char kNoSymbolPathText[] = "Write-value is not a valid symbol path";
constexpr char kNoSchemaText[] = "No schema for the given symbol path";

ExtensionResult plain_result(uint32_t code, char const* text) {
    return (ExtensionResultBuilder(code) << text).to_result();
}

ExtensionResult runtime_disabled_result(std::string const& name) {
    ExtensionResultBuilder builder(OrvixSrv::HMI_PYX_E_DISABLED);
    builder << "Runtime ";
    builder.quoted(name) << " is configured, but disabled";
    return builder.to_result();
}

// A new listing forgets what the value reads counted of the last one.
void forget_listing(SubscriptionCommandState& state) {
    state.answer_generation_valid = false;
    state.last_result.reset();
    state.value_checksum_valid = false;
    state.unchanged_runs = 0;
    state.last_type_text.clear();
}

// Whether the subscription's last answer still holds; the state records the generation otherwise. A state
// that is valid but holds no result (the request path records one after every run, so only a state written
// outside a run) builds the listing again rather than answering nothing.
bool last_listing_holds(SubscriptionCommandState& state, uint64_t before, uint64_t after) {
    if (before != after) {
        // The cache changed while the items were taken: this answer must not be recorded as current.
        forget_listing(state);
        return false;
    }
    if (state.answer_generation_valid && state.answer_generation == after && state.last_result.has_value()) {
        return true;
    }
    state.answer_generation = after;
    state.answer_generation_valid = true;
    return false;
}

}  // namespace

ExtensionResult list_symbols(CommandTable& table, Command& command, SubscriptionCommandState* state) {
    DynamicSymbolsHelper& cache = table.schema_cache();
    ConfiguredRuntimes const configured = table.runtimes().configured_runtimes();
    uint64_t const before = cache.generation();

    std::vector<DynamicSymbolsHelper::CacheItemPtr> items;
    bool disabled_seen = false;
    for (auto const& [name, settings] : configured) {
        RuntimeConfigPtr const runtime = table.state().get_or_add_runtime(name);
        if (!settings.is_enabled()) {
            disabled_seen = true;
            continue;
        }
        RuntimeSettings const current = runtime->settings();
        // The system service holds no program, so it has no symbols to list.
        if (current.address.port == kSystemServicePort) continue;
        // A runtime that does not run with its configured settings yet has no listing of its own.
        uint32_t const code = current == settings ? 0u : uint32_t{OrvixSrv::HMI_PYX_E_UPLOAD_DATA};
        items.push_back(cache.cache_item_for(runtime, code));
    }

    uint64_t const after = cache.generation();
    if (state != nullptr && last_listing_holds(*state, before, after)) {
        command.set_changed(false);
        return *state->last_result;
    }

    Value listing;
    bool any_success = false;
    for (DynamicSymbolsHelper::CacheItemPtr const& item : items) {
        if (!cache.build_symbol_list_schema(ValueRef(listing), item).failed()) any_success = true;
    }
    command.set_read_value(std::move(listing));
    if (any_success) return ExtensionResult();
    return plain_result(disabled_seen ? OrvixSrv::HMI_PYX_E_DISABLED : OrvixSrv::HMI_PYX_E_EMPTY,
                        disabled_seen ? kAllDisabledText : kNothingListedText);
}

ExtensionResult list_symbols_method(CommandTable& table, Command& command, OptionalPort,
                                    SubscriptionCommandState* state) {
    return list_symbols(table, command, state);
}

ExtensionResult get_schema_method(CommandTable& table, Command& command, OptionalPort port, SubscriptionCommandState*) {
    command.set_read_value(Value());
    ConstValueRef const write = std::as_const(command).write_value();
    if (!write.isset()) return plain_result(OrvixSrv::HMI_PYX_E_MISSING_PARAMETER, kNoWriteValueText);
    if (write.type() != ValueType::String) {
        return plain_result(OrvixSrv::HMI_PYX_E_INVALID_PARAMETER, kWrongWriteValueText);
    }
    SplitPath const path{std::string(write.get_string())};
    if (path.element_count() == 0) return plain_result(OrvixSrv::HMI_PYX_E_INVALID_PARAMETER, kNoSymbolPathText);

    std::string const& name = path.element(0);
    FoundRuntime const found = table.runtimes().find_runtime(name);
    // A text with a '.' here is most likely the name of a mapped symbol; the answer says so.
    if (found.runtime == nullptr) return runtime_not_configured_result(name, true);
    RuntimeSettings const settings = found.runtime->settings();
    if (settings.name.empty()) return runtime_not_configured_result(name, true);

    std::string symbol_path;
    for (std::size_t i = 1; i < path.element_count(); ++i) append_dotted(symbol_path, path.element(i));
    std::shared_ptr<UserSymbolManager> const user_symbols = table.state().user_symbol_manager(name);
    // A user symbol's schema comes from its configuration: it needs neither the device nor an enabled runtime.
    bool const user_symbol = user_symbols->contains(user_symbols->qualified_name(symbol_path));

    AccessRecord access;
    if (!user_symbol) {
        if (!settings.is_enabled()) return runtime_disabled_result(name);
        // Held shared like a request's: a reload fills a new generation of the runtime under it exclusively,
        // and a resolution made against its half-filled caches would be cached as a failure.
        OrvixSrv::ReaderLock const symbols_held(found.runtime->symbol_lock());
        std::vector<std::string> native_paths;
        ResolvedPath const resolved = resolve_symbol_path(table.state(), found.runtime, symbol_path, native_paths);
        if (resolved.error.failed()) return resolved.error;
        if (!port.has_value()) return plain_result(OrvixSrv::HMI_PYX_E_STATE, kNoRouterPortText);
        if (!settings.use_vmc()) {
            ExtensionResult const looked_up = lookup_symbol_infos(table.state(), native_paths, found.runtime, *port);
            if (looked_up.failed()) return looked_up;
        }
        access = resolved.access;
    }

    uint32_t const code = found.unchanged || user_symbol ? 0u : uint32_t{OrvixSrv::HMI_PYX_E_UPLOAD_DATA};
    ExtensionResult const written = table.schema_cache().schema_for_path(settings, path, command.read_value(), code);
    if (written.failed()) return plain_result(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL, kNoSchemaText);
    if (!user_symbol && (access.flags & kThroughCallFlags) != 0) {
        collect_schema_definitions(command.read_value());
    }
    return ExtensionResult();
}

}  // namespace OrvixPyx
