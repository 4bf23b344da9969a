/*
 * Builds cache contents by hand, so that tests can resolve symbol paths without an upload. The
 * small builders each return a type description, cache_type and cache_symbol store one entry under
 * its name or path, and cache_sample combines them into one set of types and symbols. A symbol
 * refers to its type by text alone, so the type text given to cache_symbol has to match the name a
 * type was cached under. No handles are filled in; a test has to fetch them or supply them in an
 * answer.
 */
#pragma once

// A runtime whose caches hold what the upload of the sample runtime 851 gives (its data types and top-level
// symbols), filled directly, plus a few types the sample lacks: a matrix, a pointer, a setter-only property and
// a method without return value.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "datatype.h"
#include "extension_state.h"
#include "runtime_config.h"
#include "symbol_cache.h"

namespace OrvixPyx::Testing {

// Gives the type the same text for name and type_name. The name is copied first and moved second;
// the other order would leave one of them unspecified. Callers that need an alias, such as the
// enum and the pointer below, overwrite type_name afterwards.
inline DatatypeData base_type(std::string name, uint32_t size, uint16_t kind, uint32_t id) {
    DatatypeData data;
    data.name = name;
    data.type_name = std::move(name);
    data.size = size;
    data.kind = kind;
    data.data_type_id = id;
    return data;
}

// Here type_name is the element's name, not the array's, and id is the element's id: both INT
// arrays below pass 2, the id of INT itself. The caller gives size as the total in bytes.
inline DatatypeData array_type(std::string name, std::vector<ArrayDimension> dimensions, std::string element,
                               uint32_t size, uint32_t id) {
    DatatypeData data;
    data.name = std::move(name);
    // A copy, since element is still needed for element_type further down.
    data.type_name = element;
    data.size = size;
    data.kind = 5;
    data.data_type_id = id;
    data.flags = 0;
    data.array_info.dimensions = std::move(dimensions);
    data.array_info.element_type = std::move(element);
    // Has to follow the assignment of the dimensions, from which the count is derived.
    data.array_info.update_element_count();
    return data;
}

// Neither the size nor the member offsets are computed or checked here, so the caller must pass a
// layout that fits together, padding included.
inline DatatypeData struct_type(std::string name, uint32_t size, std::vector<DatatypeMember> members) {
    DatatypeData data;
    data.name = name;
    data.type_name = std::move(name);
    data.size = size;
    data.kind = 7;
    data.data_type_id = 65;
    data.flags = 0;
    data.is_declared = 1;
    data.members = std::move(members);
    return data;
}

inline DatatypeMember member(std::string name, std::string type, uint32_t offset, uint32_t size,
                             PlcAttributes attributes = {}) {
    return DatatypeMember(std::move(name), std::move(type), offset, size, "", std::move(attributes));
}

inline void cache_type(RuntimeConfig& runtime, DatatypeData data) {
    // Taken as a copy before data is moved away, because the key must still be readable during the
    // insert.
    std::string const name = data.name;
    runtime.datatypes.insert_locked(name, make_datatype(std::move(data)));
}

// Stores a record with type text, flags and attributes only. The handle fields keep their
// defaults, so a lookup of a cached symbol still has to ask the device.
inline void cache_symbol(RuntimeConfig& runtime, std::string const& path, std::string const& type,
                         PlcAttributes attributes = {}) {
    SymbolInfo info;
    info.type_text = type;
    info.flags = SymbolInfo::kTopLevel;
    info.attributes = std::move(attributes);
    store_symbol_info_locked(runtime.symbols, path, info);
}

inline void cache_base_types(RuntimeConfig& runtime) {
    cache_type(runtime, base_type("BOOL", 1, 1, 33));
    cache_type(runtime, base_type("BIT", 1, 1, 33));
    cache_type(runtime, base_type("SINT", 1, 2, 16));
    cache_type(runtime, base_type("BYTE", 1, 2, 17));
    cache_type(runtime, base_type("INT", 2, 2, 2));
    cache_type(runtime, base_type("WORD", 2, 2, 18));
    cache_type(runtime, base_type("DINT", 4, 2, 3));
    cache_type(runtime, base_type("UDINT", 4, 3, 19));
    cache_type(runtime, base_type("DWORD", 4, 3, 19));
    cache_type(runtime, base_type("LINT", 8, 9, 20));
    cache_type(runtime, base_type("ULINT", 8, 12, 21));
    cache_type(runtime, base_type("REAL", 4, 3, 4));
    cache_type(runtime, base_type("LREAL", 8, 3, 5));
    cache_type(runtime, base_type("INT24", 3, 2, 257));
    cache_type(runtime, base_type("UINT24", 3, 2, 258));
    cache_type(runtime, base_type("INT40", 5, 9, 259));
    cache_type(runtime, base_type("TIME", 4, 11, 265));
    cache_type(runtime, base_type("DATE_AND_TIME", 4, 10, 266));
    cache_type(runtime, base_type("LTIME", 8, 11, 267));
    cache_type(runtime, base_type("LDATE_AND_TIME", 8, 10, 268));
    cache_type(runtime, base_type("REAL80", 10, 3, 32));
    // String sizes include the terminator: STRING(80) takes 80 + 1 = 81 bytes, and WSTRING(5)
    // takes (5 + 1) * 2 = 12 because its characters are two bytes wide.
    cache_type(runtime, base_type("STRING(80)", 81, 4, 30));
    cache_type(runtime, base_type("STRING(10)", 11, 4, 30));
    cache_type(runtime, base_type("STRING(5)", 6, 4, 30));
    cache_type(runtime, base_type("WSTRING(5)", 12, 4, 31));
}

// The sample runtime's types and symbols.
inline void cache_sample(RuntimeConfig& runtime) {
    cache_base_types(runtime);
    cache_type(runtime, array_type("ARRAY [1..10] OF INT", {{1, 10}}, "INT", 20, 2));
    // Two rows of three INT values: 2 * 3 * 2 = 12 bytes.
    cache_type(runtime, array_type("ARRAY [1..2,1..3] OF INT", {{1, 2}, {1, 3}}, "INT", 12, 2));
    // nSpeed starts at offset 4, not 1, so three padding bytes follow bOn and the size is 4 + 4 =
    // 8.
    cache_type(runtime, struct_type("ST_Motor", 8, {member("bOn", "BOOL", 0, 1), member("nSpeed", "DINT", 4, 4)}));
    DatatypeData mode = base_type("E_Mode", 2, 2, 2);
    // Replaces the name that base_type put here, so that the enum shows INT as its underlying
    // type.
    mode.type_name = "INT";
    mode.enum_values = {{0, "Off"}, {1, "Auto"}, {2, "Manual"}};
    cache_type(runtime, mode);
    DatatypeData pump = struct_type("FB_Pump", 16, {member("nState", "INT", 0, 2)});
    pump.methods.emplace_back("M_Start", "BOOL", "", 0);
    // The empty second argument is the return type; this is the method that returns nothing.
    pump.methods.emplace_back("M_Reset", "", "", 0);
    pump.properties.emplace_back("Speed", "INT", 0, 2, "", PlcAttributes{});
    // The marks go to the property added last, so they must come before the next emplace_back.
    pump.properties.back().mark_getter();
    pump.properties.back().mark_setter();
    pump.properties.emplace_back("Setpoint", "INT", 0, 2, "", PlcAttributes{});
    // Only the setter is marked, which makes Setpoint the write-only counterpart of Speed.
    pump.properties.back().mark_setter();
    cache_type(runtime, pump);
    DatatypeData pointer = base_type("POINTER TO INT", 8, 2, 2);
    pointer.type_name = "INT";
    // The flag is what tells this entry from a plain INT alias, as type_name holds just the target
    // type.
    pointer.flags = DatatypeFlag::kPointer;
    cache_type(runtime, pointer);

    cache_symbol(runtime, "MAIN.nCounter", "INT");
    cache_symbol(runtime, "MAIN.fTemp", "LREAL");
    cache_symbol(runtime, "MAIN.sName", "STRING(80)");
    cache_symbol(runtime, "MAIN.aValues", "ARRAY [1..10] OF INT");
    cache_symbol(runtime, "MAIN.aMatrix", "ARRAY [1..2,1..3] OF INT");
    cache_symbol(runtime, "MAIN.stMotor", "ST_Motor");
    cache_symbol(runtime, "MAIN.eMode", "E_Mode");
    cache_symbol(runtime, "MAIN.fbPump", "FB_Pump");
    cache_symbol(runtime, "MAIN.pValue", "POINTER TO INT");
    PlcAttributes hidden;
    // The attribute sits on the symbol and not on its type, so the other INT symbols stay visible.
    hidden.add("OrvixSymbol.Hide", "");
    cache_symbol(runtime, "MAIN.nSecret", "INT", hidden);
    cache_symbol(runtime, "GVL.bReady", "BOOL");
}

// The sample runtime registered in a fresh extension state, under the name PLC1, addressed to 851.
struct SampleRuntime {
    SampleRuntime() : runtime(state.get_or_add_runtime("PLC1")) { cache_sample(*runtime); }

    // Must stay declared before runtime: members are initialized in declaration order, and runtime
    // is obtained from state.
    ExtensionState state;
    RuntimeConfigPtr runtime;
};

}  // namespace OrvixPyx::Testing
