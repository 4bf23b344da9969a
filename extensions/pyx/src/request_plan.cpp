#include "request_plan.h"

#include "base_types.h"
#include "datatype_cache.h"
#include "device_states.h"
#include "method_calls.h"
#include "path_text.h"
#include "pyx/pyx_result_codes.h"
#include "pyx_connection.h"
#include "symbol_cache.h"
#include "symbol_handles.h"
#include "symbol_resolution.h"

namespace OrvixPyx {

using OrvixSrv::Command;
using OrvixSrv::ExtensionResult;
using OrvixSrv::ExtensionResultBuilder;
using OrvixSrv::ValueType;

namespace {

void append_plan_word(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t bytes[4];
    write_u32(bytes, value);
    out.insert(out.end(), bytes, bytes + 4);
}

ExtensionResult plan_failure(uint32_t code, std::string const& path, std::string const& text) {
    ExtensionResultBuilder builder(code, path);
    builder << text;
    return builder.to_result();
}

std::string plan_quoted(std::string const& text) { return "'" + text + "'"; }

}  // namespace

std::vector<uint8_t> SumRequestList::headers() const {
    std::vector<uint8_t> out;
    out.reserve(entries.size() * 12);
    for (IndexRange const& entry : entries) {
        append_plan_word(out, entry.index_group);
        append_plan_word(out, entry.index_offset);
        append_plan_word(out, entry.length);
    }
    return out;
}

std::vector<uint8_t> SumRequestBuffers::request() const {
    std::vector<uint8_t> out = headers;
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

bool has_write_value(Command const& command) { return command.write_value().type() != ValueType::Null; }

bool wants_previous_value(Command const& command) {
    OrvixSrv::ConstValueRef const data = command.extension_data();
    if (data.type() != ValueType::Struct && data.type() != ValueType::Map) return false;
    if (!data.contains("OrvixSrv")) return false;
    OrvixSrv::ConstValueRef const own = data["OrvixSrv"];
    return (own.type() == ValueType::Struct || own.type() == ValueType::Map) && own.contains("previousValue");
}

ValueType read_value_type(Datatype const& datatype, PlcAttributes const& symbol_attributes) {
    return value_type_with_blob(static_cast<ValueType>(datatype.kind()), datatype.attributes(), symbol_attributes);
}

void push_value_read(SumRequestList& list, SymbolInfo const& symbol, uint32_t length) {
    list.entries.push_back({kValueByHandleGroup, symbol.handle, length});
}

uint64_t push_read_before_write_entry(SumRequestList& list, SymbolInfo const& symbol, uint32_t size) {
    list.entries.push_back({kValueByHandleGroup, symbol.handle, size});
    return size;
}

void push_value_write(SumRequestBuffers& list, SymbolInfo const& symbol, std::vector<uint8_t> const& bytes) {
    append_plan_word(list.headers, kExtendedHandleWriteGroup);
    append_plan_word(list.headers, symbol.handle);
    append_plan_word(list.headers, static_cast<uint32_t>(bytes.size()));
    list.data.insert(list.data.end(), bytes.begin(), bytes.end());
}

void push_counted_read(SumRequestList& list, SymbolInfo const& symbol, uint32_t length, Command* command) {
    push_value_read(list, symbol, length);
    list.total += length;
    list.lengths.push_back(length);
    list.commands.push_back(command);
}

RequestKeyMap resolve_commands(ExtensionState& state, OrvixSrv::CommandTexts const& commands,
                               RuntimeConfigPtr const& runtime, int32_t port) {
    RequestKeyMap keys;
    std::vector<std::string> handles;
    for (auto const& [command, path] : commands) {
        ResolvedPath const resolved = resolve_symbol_path(state, runtime, path, handles);
        if (!resolved.error.failed() && !resolved.warning.failed()) keys.commands[command] = resolved.native_path;
        OrvixSrv::set_command_result(*command, resolved.error);
        OrvixSrv::set_command_result(*command, resolved.warning);
    }
    keys.result = lookup_symbol_infos(state, handles, runtime, port);
    return keys;
}

bool needs_read_before_write(std::string const& stripped_path, DatatypePtr const& datatype, ExtensionState&,
                             RuntimeConfig& runtime) {
    if (!runtime.settings().read_before_write() || datatype == nullptr) return false;
    if (!datatype->is_pointer_or_reference() && (datatype->flags() & DatatypeFlag::kReferenceAlias) == 0) {
        return datatype->is_structured();
    }
    TypeLookup const lookup =
        follow_type(runtime, stripped_path, datatype, true, false, TypeFollow::kDefault, kUnlimitedDereferences);
    return lookup.datatype != nullptr && lookup.datatype->is_structured();
}

SumRequestPlan::SumRequestPlan(ExtensionState& state, RequestKeyMap const& keys, RuntimeConfigPtr const& runtime) {
    bool const read_before_write = runtime->settings().read_before_write();
    ValueWriter writer(read_before_write, runtime, &state);
    ValueWriter parameters(false, runtime, &state);
    for (auto const& [command, native_path] : keys.commands) {
        plan_command(state, runtime, *command, native_path, writer, parameters);
    }
}

void SumRequestPlan::plan_command(ExtensionState& state, RuntimeConfigPtr const& runtime, Command& command,
                                  std::string const& native_path, ValueWriter& writer, ValueWriter& parameters) {
    RuntimeConfig& r = *runtime;
    SymbolInfoPtr const symbol = find_symbol_info(r.symbols, native_path, true);
    if (symbol == nullptr) return;
    auto fail = [&](ExtensionResult const& result) {
        command.set_read_value(OrvixSrv::Value());
        OrvixSrv::set_command_result(command, result);
    };
    if (uint32_t const handle_result = symbol->handle_result(); handle_result != 0) {
        std::string text = "No PYX variable handle";
        if (symbol->access) text += " at native PYX path " + plan_quoted(strip_backticks(symbol->access->path));
        fail(plan_failure(handle_result, native_path, text));
        return;
    }
    std::string const stripped = strip_array_indices(native_path);
    bool const method = !symbol->method_name().empty() && symbol->property_name.empty();
    bool const property = !symbol->property_name.empty() && symbol->method_name().empty();
    DatatypePtr const datatype = method ? method_holder_type(state, r, native_path, *symbol)
                                        : find_datatype(r, stripped, symbol->type_text, false, LookupOption::kLock);
    if (datatype == nullptr) {
        fail(plan_failure(OrvixSrv::HMI_PYX_E_MISSING_SYMBOL_TYPE, native_path,
                          "No type information for datatype " + plan_quoted(symbol->type_text)));
        return;
    }
    if (!is_supported_bit_type(datatype->name())) {
        fail(plan_failure(OrvixSrv::HMI_PYX_E_NOT_IMPLEMENTED, native_path,
                          "Accessing variables of type " + plan_quoted(datatype->name()) +
                              " directly is not supported"));
        return;
    }
    if (datatype->kind() == 0 && datatype->data_type_id() == 0 && datatype->size() == 0) {
        fail(plan_failure(OrvixSrv::HMI_PYX_E_MISSING_SYMBOL_TYPE, native_path,
                          "Bad type information for datatype " + plan_quoted(symbol->type_text)));
        return;
    }
    if (method) {
        CallPlanResult const planned = plan_method_call(state, parameters, method_calls, runtime, native_path, datatype,
                                                        *symbol, command.write_value(), command.read_value());
        method_calls.count += planned.count;
        method_calls.total += planned.read_length;
        if (planned.count != 0) method_calls.commands.push_back(&command);
        if (planned.result.failed()) fail(planned.result);
        return;
    }
    if (property) {
        std::size_t const getter_count = getters.count();
        int32_t const setter_count = setters.count;
        ExtensionResult const planned = plan_property_access(state, parameters, getters, setters, runtime, native_path,
                                                             *symbol, command.write_value(), command.read_value());
        if (getters.count() != getter_count) getters.commands.push_back(&command);
        if (setters.count != setter_count) setters.commands.push_back(&command);
        if (planned.failed()) fail(planned);
        return;
    }
    // A plain variable, read and written alike.
    TypeSize const size = resolved_type_size(r, stripped, datatype);
    if (size.result.failed()) {
        fail(size.result);
        return;
    }
    if (size.size > kMaxPlannedReadLength) {
        ExtensionResultBuilder builder(OrvixSrv::HMI_PYX_E_REQUEST_TOO_LARGE, native_path);
        builder << "The variable uses " << size.size << " bytes of data, more than a device request may carry";
        fail(builder.to_result());
        return;
    }
    command.read_value().set_type(read_value_type(*datatype, symbol->attributes));
    push_counted_read(reads, *symbol, size.size, &command);
    if (has_write_value(command)) {
        if (needs_read_before_write(stripped, datatype, state, r)) {
            read_before_write.total += push_read_before_write_entry(read_before_write, *symbol, size.size);
            merge_sizes[&command] = size.size;
        } else {
            std::vector<uint8_t> bytes;
            ExtensionResult const encoded = writer.write_symbol_value(stripped, datatype, command.write_value(), bytes,
                                                                      0, symbol->attributes, 0, kGrowBuffer);
            if (encoded.failed()) {
                fail(encoded);
            } else {
                push_value_write(writes, *symbol, bytes);
                ++writes.count;
                writes.commands.push_back(&command);
            }
        }
        // Only writes have a previous value; the entry is made whatever became of the write.
        if (wants_previous_value(command)) {
            command.extension_data()["OrvixSrv"]["previousValue"].set_type(static_cast<ValueType>(datatype->kind()));
            push_counted_read(previous_values, *symbol, size.size, &command);
        }
    }
}

}  // namespace OrvixPyx
