#pragma once

// Method calls and property accesses of a command group. A method call is one read-write through the method
// symbol's handle: the written bytes are its input parameters, the answer holds its return value and its
// output parameters. A property is written through its handle (the setter) and/or read through it (the
// getter). Planning adds the sub-requests to the plan's lists; the answers become the command's read value.

#include <cstdint>
#include <span>
#include <string>

#include "OrvixSrv/Value.h"
#include "datatype.h"
#include "extension_result.h"
#include "request_plan.h"
#include "runtime_config.h"
#include "symbol_info.h"
#include "value_reader.h"
#include "value_writer.h"

namespace OrvixPyx {

class ExtensionState;

// A cursor into one answer: what is left of it.
struct ResponseSpan {
    explicit ResponseSpan(std::span<uint8_t const> bytes = {}) : rest(bytes) {}
    // The next u32, or 0 when fewer than 4 bytes are left; the cursor moves by 4 either way (never past the end).
    uint32_t take_u32();
    std::span<uint8_t const> rest;
};

struct CallPlanResult {
    OrvixSrv::ExtensionResult result;
    int32_t count = 0;
    uint32_t read_length = 0;
};

struct CallOutcome {
    // Later method answers of the group cannot be located.
    bool critical = false;
    OrvixSrv::ExtensionResult result;
};

struct PropertyOutcome {
    bool critical = false;
    OrvixSrv::ExtensionResult result;
    bool getter_used = false;
};

CallPlanResult plan_method_call(ExtensionState& state, ValueWriter& parameters, SumRequestBuffers& method_calls,
                                RuntimeConfigPtr const& runtime, std::string const& native_path,
                                DatatypePtr const& datatype, SymbolInfo const& symbol,
                                OrvixSrv::ConstValueRef write_value, OrvixSrv::ValueRef read_value);
OrvixSrv::ExtensionResult plan_property_access(ExtensionState& state, ValueWriter& parameters, SumRequestList& getters,
                                               SumRequestBuffers& setters, RuntimeConfigPtr const& runtime,
                                               std::string const& native_path, SymbolInfo const& symbol,
                                               OrvixSrv::ConstValueRef write_value, OrvixSrv::ValueRef read_value);
// The type that holds the method: the type of the symbol's type text when it has the method, else the type of
// the path before the method (the device describes a method symbol by its return type); empty when none.
DatatypePtr method_holder_type(ExtensionState& state, RuntimeConfig& runtime, std::string const& native_path,
                               SymbolInfo const& symbol);
// The type that holds the property; empty when none.
DatatypePtr property_parent_type(ExtensionState& state, RuntimeConfig& runtime, std::string const& native_path,
                                 SymbolInfo const& symbol);

CallOutcome take_method_result(ExtensionState& state, RuntimeConfig& runtime, std::string const& path,
                               SymbolInfo const& symbol, ValueReader& decoder, std::span<uint8_t const> data,
                               ResponseSpan& pairs, OrvixSrv::ValueRef read_value);
PropertyOutcome take_property_result(ExtensionState& state, RuntimeConfig& runtime, std::string const& native_path,
                                     SymbolInfo const& symbol, uint32_t getter_length, ValueReader& decoder,
                                     std::span<uint8_t const> data, ResponseSpan& getter_words,
                                     ResponseSpan& setter_words, OrvixSrv::ConstValueRef write_value,
                                     OrvixSrv::ValueRef read_value);

// A method's return type text that names a value ("void" in any case and the empty text do not).
bool returns_value(std::string const& return_type);

}  // namespace OrvixPyx
