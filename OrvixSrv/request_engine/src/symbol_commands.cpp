#include "symbol_commands.h"

#include <string_view>
#include <utility>

#include "Helper/server_names.h"
#include "request_engine/request_objects.h"

namespace OrvixSrv {
namespace {

constexpr char kSymbolUpToDate[] = "SYMBOL_UP_TO_DATE";
constexpr char kSymbolSchemaDifference[] = "SYMBOL_SCHEMA_DIFFERENCE";
constexpr char kSymbolInvalidDomain[] = "SYMBOL_INVALID_DOMAIN";
constexpr char kSymbolInvalidSymbol[] = "SYMBOL_INVALID_SYMBOL";
constexpr char kIsSymbolOutdated[] = "IsSymbolOutdated";
constexpr char kOutdatedSymbolMember[] = "symbol";

}  // namespace

char const* symbol_state_name(int state) {
    switch (state) {
    case static_cast<int>(SymbolState::UpToDate): return kSymbolUpToDate;
    case static_cast<int>(SymbolState::InvalidDomain): return kSymbolInvalidDomain;
    case static_cast<int>(SymbolState::InvalidSymbol): return kSymbolInvalidSymbol;
    default: return kSymbolSchemaDifference;
    }
}

char const* symbol_state_name(SymbolState state) { return symbol_state_name(static_cast<int>(state)); }

CommandGroup build_outdated_symbols_group(std::vector<std::string> const& names) {
    CommandGroup group(kServerDomain);
    group.mapper()->set_state_flags(group.mapper()->state_flags() | kGroupFlagInternal);
    for (std::string const& name : names) {
        Command& command = group.emplace(kIsSymbolOutdated);
        command.set_version(1.0);
        Value write;
        ValueRef(write).set_type(ValueType::Struct);
        ValueRef(write).get_object().insert(kOutdatedSymbolMember, Value(std::string_view(name)));
        command.set_write_value(std::move(write));
    }
    return group;
}

}  // namespace OrvixSrv
