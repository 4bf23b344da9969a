#pragma once

// The configured symbols of the server as the rest of the server sees them: the built-in symbols, the
// symbols the server's SYMBOLS configuration maps onto others and the symbols of extension manifests. The
// configuration manager implements it; the host hands it out.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Session.h"
#include "OrvixSrv/String.h"
#include "OrvixSrv/Value.h"
#include "objects/json_schema.h"
#include "values/symbol_definition.h"

namespace OrvixSrv {

class ISymbolStorage {
public:
    ISymbolStorage() = default;
    ISymbolStorage(ISymbolStorage const&) = delete;
    ISymbolStorage& operator=(ISymbolStorage const&) = delete;

    // The DOMAIN of the symbol, empty when the name is not configured; `is_config` tells whether it is a
    // configuration symbol and is left as it is for an unknown name.
    virtual String symbol_domain(char const* name, bool& is_config) = 0;
    // A copy of the symbol's settings with its mapping resolved; none for an unknown name.
    virtual std::optional<SymbolSettings> symbol_settings(char const* name) = 0;
    // The symbol's schema for a version of its functions; empty when it has none.
    virtual JsonSchemaPtr symbol_schema(char const* name, double version) = 0;
    // Both of the above from one look-up, so that they describe the same state of the configuration:
    // `settings` receives its copy in place (none for an unknown name, and the schema stays empty then).
    virtual void symbol_settings_and_schema(char const* name, double version, std::optional<SymbolSettings>& settings,
                                            JsonSchemaPtr& schema) {
        settings = symbol_settings(name);
        schema = settings ? symbol_schema(name, version) : JsonSchemaPtr();
    }
    // As symbol_settings_and_schema, the settings as a shared copy that nobody changes (null for an unknown
    // name): what a command's mapping reads, which the store can hand out without copying them.
    virtual std::shared_ptr<SymbolSettings const> shared_symbol_settings(char const* name, double version,
                                                                         JsonSchemaPtr& schema) {
        std::optional<SymbolSettings> settings;
        symbol_settings_and_schema(name, version, settings, schema);
        return settings ? std::make_shared<SymbolSettings const>(std::move(*settings)) : nullptr;
    }
    // The member path as the symbol's schema of that version writes it; "" for a function symbol, none when
    // the symbol or a step of the path is unknown.
    virtual std::optional<std::string> canonical_symbol_path(char const* /*name*/, double /*version*/,
                                                             std::string_view /*path*/) {
        return std::nullopt;
    }
    // The text of a domain's own result code: the error-value name for the server's domain, else what the
    // domain says; "" when there is no such domain.
    virtual String domain_status_text(char const* domain, int32_t code) = 0;
    // What the framework handshake stored for the session's connection (8192), 0 without a handshake.
    virtual uint32_t handshake_value(Session const& session) = 0;
    // Writes the definition into `symbols` (made a map first) as one SYMBOLS entry.
    virtual ErrorValue export_symbol_definition(char const* domain, Value& symbols,
                                                SymbolDefinition const& definition) = 0;
    // Writes `symbols` as the SYMBOLS member of the server's "default" configuration.
    virtual ErrorValue write_symbols(Value& symbols) = 0;
    virtual ~ISymbolStorage() = default;
};

}  // namespace OrvixSrv
