// The remote domains' two hidden function symbols, ListSymbols and GetSchema: defined once for every
// REMOTESERVERS entry whose REMOTE_URL is a text that is not empty, unless a symbol of that full name (the
// entry's name, a point and the symbol's name) is configured already. They go into the server's SYMBOLS
// beside what it holds, and stay there.

#include <string>
#include <string_view>

#include "Helper/json_text.h"
#include "OrvixSrv/Value.h"
#include "WebSrv/internal_host.h"
#include "config/symbol_storage.h"
#include "s2s_impl.h"
#include "s2s_values.h"
#include "values/symbol_definition.h"

namespace OrvixSrv::s2s {

namespace {

struct RemoteSymbol {
    char const* name;
    char const* schema;
};

constexpr RemoteSymbol kRemoteSymbols[] = {
    {"ListSymbols",
     R"({"additionalProperties": {"$ref": "orvix:server#/definitions/symbol"}, "function": true, "type": "object"})"},
    {"GetSchema", R"({"function": true})"},
};

constexpr char kSymbolsKey[] = "SYMBOLS";

bool has_url(ConstValueRef entry) { return is_object_value(entry) && !string_value(entry[kRemoteUrl]).empty(); }

}  // namespace

bool S2S::Impl::symbol_exists(std::string const& full_name) {
    bool is_config = false;
    return symbols_ != nullptr && *symbols_->symbol_domain(full_name.c_str(), is_config).name() != '\0';
}

void S2S::Impl::define_all_remote_symbols() {
    Value const all = remote_config(std::string());
    ConstValueRef const entries(all);
    if (entries.type() != ValueType::Map && entries.type() != ValueType::Struct) return;
    for (auto const& [name, entry] : entries.get_object().entries()) {
        if (has_url(entry)) define_remote_symbols(std::string(name));
    }
}

void S2S::Impl::define_remote_symbols(std::string const& name) {
    MutexLock const lock(lifecycle_mutex_);
    IOrvixSrvExtHost* const host = host_.load();
    if (host == nullptr || symbols_ == nullptr || internal_host_ == nullptr) return;
    Value added;
    for (RemoteSymbol const& symbol : kRemoteSymbols) {
        if (symbol_exists(name + "." + symbol.name)) continue;
        Value schema;
        if (Json::parse_into(symbol.schema, ValueRef(schema), "remote symbol").result() != ErrorValue::SUCCESS)
            continue;
        ConstValueRef const parsed(schema);
        SymbolSettings settings;
        settings.access = 3;
        settings.use_mapping = true;
        settings.visibility = kVisibilityHideInEngineering;
        settings.domain = name;
        settings.mapping = symbol.name;
        settings.name = symbol.name;
        settings.is_function = parsed["function"].bound() && parsed["function"].get_bool();
        settings.has_write_value = parsed.contains("writeValue");
        SymbolDefinition const definition(internal_host_->schema_storage(), std::move(settings), parsed);
        symbols_->export_symbol_definition(name.c_str(), added, definition);
    }
    if (added.type() != ValueType::Map || added.get_object().size() == 0) return;
    // SYMBOLS is written whole: what it holds stays beside the new entries.
    Value all = host->get_config_value(context_, kSymbolsKey);
    if (all.type() != ValueType::Map && all.type() != ValueType::Struct) all.set_type(ValueType::Map);
    for (auto const& [key, entry] : ConstValueRef(added).get_object().entries()) {
        all.get_object().insert_or_update(std::string(key), Value(entry));
    }
    symbols_->write_symbols(all);
}

}  // namespace OrvixSrv::s2s
