/*
 * Turns a batch of symbol commands into the lists of sum requests that carry them out.
 * resolve_commands comes first: it maps the commands' paths to native paths, gathers symbol
 * records already known and looks up handles. The SumRequestPlan constructor takes that result and
 * passes each command with its record to plan_command, which sorts it into method calls, property
 * getters and setters, or the lists of a plain variable. Lists are matched to their commands by
 * position, so an entry and its command must be added together. A command that fails gets its own
 * result while the others go on.
 */
#include "request_plan.h"

#include <optional>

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

// Each entry takes 12 bytes, three words of 4: for two entries the buffer has 24 bytes, and the
// second's group, offset and length start at 12, 16 and 20. The buffer gets its full size up
// front, so the raw pointer stays valid.
std::vector<uint8_t> SumRequestList::headers() const {
    std::vector<uint8_t> out(entries.size() * 12);
    uint8_t* at = out.data();
    for (IndexRange const& entry : entries) {
        write_u32(at, entry.index_group);
        write_u32(at + 4, entry.index_offset);
        write_u32(at + 8, entry.length);
        at += 12;
    }
    return out;
}

// The headers of the whole list go ahead of the data. Two writes of 4 and 2 bytes give 24 bytes of
// headers and then 6 bytes of data, 30 in total. Both parts must hold the writes in the same
// order, since the data has no markers of its own.
std::vector<uint8_t> SumRequestBuffers::request() const {
    std::vector<uint8_t> out = headers;
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

bool has_write_value(Command const& command) { return command.write_value().type() != ValueType::Null; }

// The key's presence is enough; its value is not looked at. The type is tested at both levels
// before a member is looked up, so extension data of another shape counts as not asking.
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

// The symbol's handle stands in the offset field. list.total is left alone; push_counted_read is
// the one that also counts.
void push_value_read(SumRequestList& list, SymbolInfo const& symbol, uint32_t length) {
    list.entries.push_back({kValueByHandleGroup, symbol.handle, length});
}

uint64_t push_read_before_write_entry(SumRequestList& list, SymbolInfo const& symbol, uint32_t size) {
    list.entries.push_back({kValueByHandleGroup, symbol.handle, size});
    return size;
}

// The header goes to one buffer and the bytes to the other; count and commands are the caller's to
// update, as plan_command does.
void push_value_write(SumRequestBuffers& list, SymbolInfo const& symbol, std::vector<uint8_t> const& bytes) {
    append_plan_word(list.headers, kExtendedHandleWriteGroup);
    append_plan_word(list.headers, symbol.handle);
    append_plan_word(list.headers, static_cast<uint32_t>(bytes.size()));
    list.data.insert(list.data.end(), bytes.begin(), bytes.end());
}

// Keeps lengths, commands and datatypes parallel. If two lengths were there but no types, lengths
// grows to 3, datatypes is first filled with nulls up to 2, and the new type lands at index 2 like
// its length.
void push_counted_read(SumRequestList& list, SymbolInfo const& symbol, uint32_t length, Command* command,
                       DatatypePtr datatype) {
    push_value_read(list, symbol, length);
    list.total += length;
    list.lengths.push_back(length);
    list.commands.push_back(command);
    // Kept in step with the lengths, so that an entry without a type is decoded by looking its type up.
    if (list.datatypes.size() + 1 != list.lengths.size()) list.datatypes.resize(list.lengths.size() - 1);
    list.datatypes.push_back(std::move(datatype));
}

RequestKeyMap resolve_commands(ExtensionState& state, OrvixSrv::CommandTexts const& commands,
                               RuntimeConfigPtr const& runtime, int32_t port) {
    RequestKeyMap keys;
    std::vector<std::string> handles;
    // The paths resolved before come from the resolution cache under one hold of its mutex, and whether their
    // native paths still need a handle is asked under one hold of the symbol cache's (never both at once); the
    // others are resolved one by one, in the same pass, so the handle list keeps the commands' order.
    std::vector<std::optional<ResolvedPath>> known = runtime->resolution_cache.find_each(commands);
    // A null pointer marks a path with no record to look up: one not in the cache, or one without
    // a native path. The others point into `known`, which must not be resized while they are in
    // use.
    std::vector<std::string const*> native_paths(known.size(), nullptr);
    for (std::size_t i = 0; i < known.size(); ++i) {
        if (known[i] && !known[i]->native_path.empty()) native_paths[i] = &known[i]->native_path;
    }
    std::vector<SymbolInfoPtr> const records = runtime->find_symbols(native_paths, keys.symbols.revision);
    bool all_known = true;
    // Reports both results to the command and keeps it out of keys.commands if either failed, so
    // nothing is planned for it. Otherwise the native path is moved out of `resolved`.
    auto const take = [&keys](Command* command, ResolvedPath& resolved) {
        OrvixSrv::set_command_result(*command, resolved.error);
        OrvixSrv::set_command_result(*command, resolved.warning);
        if (resolved.error.failed() || resolved.warning.failed()) return false;
        // The commands come in the map's order: each joins at the end.
        keys.commands.emplace_hint(keys.commands.end(), command, std::move(resolved.native_path));
        return true;
    };
    std::size_t position = 0;
    for (auto const& [command, path] : commands) {
        std::size_t const at = position++;
        if (known[at]) {
            if (native_paths[at] != nullptr && !RuntimeConfig::exempts_handle(records[at].get())) {
                // Copied before take moves the path away; the other order would ask for a handle
                // to an emptied path.
                handles.push_back(known[at]->native_path);
            }
            // A record joins only with its command, so the n-th record belongs to the n-th
            // command: when the second of three known ones fails, two of each remain.
            if (take(command, *known[at])) keys.symbols.records.push_back(records[at]);
        } else {
            ResolvedPath resolved = resolve_symbol_path(state, runtime, path, handles);
            if (take(command, resolved)) all_known = false;
        }
    }
    // A path resolved just now adds no record, so positions would no longer match those of the
    // commands, and the list is given up as a whole. A fresh path that failed does not matter, as
    // its command was left out too.
    if (!all_known) keys.symbols.records.clear();
    keys.result = lookup_symbol_infos(state, handles, runtime, port);
    return keys;
}

// A pointer, reference or alias is judged by the type it leads to, hence the lookup; other types
// answer for themselves. An unknown type gives false.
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
    // Two writers, because the read-before-write setting is applied to plain variables; method and
    // property values are encoded with it off.
    ValueWriter writer(read_before_write, runtime, &state);
    ValueWriter parameters(false, runtime, &state);
    // Most groups are plain reads: room for all of them at once.
    reads.entries.reserve(keys.commands.size());
    reads.lengths.reserve(keys.commands.size());
    reads.commands.reserve(keys.commands.size());
    reads.datatypes.reserve(keys.commands.size());
    types_by_text_ = !runtime->has_path_rules();
    // The symbol information of every command, under one hold of the cache's mutex.
    SymbolRecords fresh;
    symbols = current_symbol_infos(*runtime, keys.commands, keys.symbols, fresh);
    std::size_t position = 0;
    for (auto const& [command, native_path] : keys.commands) {
        plan_command(state, runtime, *command, native_path, symbols.records[position++], writer, parameters);
    }
}

// With path rules the type may depend on the path, so each call looks it up. Without them the type
// text decides, and a hundred variables of the same type take one lookup. A failed lookup is not
// remembered, so the same text is tried again.
DatatypePtr SumRequestPlan::planned_datatype(RuntimeConfig& runtime, std::string const& stripped_path,
                                             std::string const& type_text) {
    if (!types_by_text_) return find_datatype(runtime, stripped_path, type_text, false, LookupOption::kLock);
    auto const found = planned_types_.find(type_text);
    if (found != planned_types_.end()) return found->second;
    DatatypePtr type = find_datatype(runtime, stripped_path, type_text, false, LookupOption::kLock);
    if (type != nullptr) planned_types_.emplace(type_text, type);
    return type;
}

void SumRequestPlan::plan_command(ExtensionState& state, RuntimeConfigPtr const& runtime, Command& command,
                                  std::string const& native_path, SymbolInfoPtr const& symbol, ValueWriter& writer,
                                  ValueWriter& parameters) {
    RuntimeConfig& r = *runtime;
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
    std::string stripped_text;
    std::string const& stripped =
        native_path.find('[') == std::string::npos ? native_path : (stripped_text = strip_array_indices(native_path));
    bool const method = !symbol->method_name().empty() && symbol->property_name.empty();
    bool const property = !symbol->property_name.empty() && symbol->method_name().empty();
    DatatypePtr const datatype =
        method ? method_holder_type(state, r, native_path, *symbol) : planned_datatype(r, stripped, symbol->type_text);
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
    // A type counts as bad when kind, id and size are all zero; a zero size alone passes.
    if (datatype->kind() == 0 && datatype->data_type_id() == 0 && datatype->size() == 0) {
        fail(plan_failure(OrvixSrv::HMI_PYX_E_MISSING_SYMBOL_TYPE, native_path,
                          "Bad type information for datatype " + plan_quoted(symbol->type_text)));
        return;
    }
    if (method) {
        CallPlanResult const planned = plan_method_call(state, parameters, method_calls, runtime, native_path, datatype,
                                                        *symbol, command.write_value(), command.read_value());
        // The counts are added even if planning failed: calls already in the list must keep their
        // command, or the two would get out of step.
        method_calls.count += planned.count;
        method_calls.total += planned.read_length;
        if (planned.count != 0) method_calls.commands.push_back(&command);
        if (planned.result.failed()) fail(planned.result);
        return;
    }
    if (property) {
        // One access may add a getter, a setter, both or neither, so the counts before and after
        // show which lists need this command.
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
    push_counted_read(reads, *symbol, size.size, &command, datatype);
    if (has_write_value(command)) {
        if (needs_read_before_write(stripped, datatype, state, r)) {
            // No write entry is made on this branch; the size is remembered by command instead.
            read_before_write.total += push_read_before_write_entry(read_before_write, *symbol, size.size);
            merge_sizes[&command] = size.size;
        } else {
            // Encoded into a buffer of its own, so a failure half-way leaves no stray bytes in
            // `writes`, whose headers and data must match.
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
            // Typed by the datatype's kind alone, where the type of the read value above also
            // takes the attributes into account.
            command.extension_data()["OrvixSrv"]["previousValue"].set_type(static_cast<ValueType>(datatype->kind()));
            push_counted_read(previous_values, *symbol, size.size, &command, datatype);
        }
    }
}

}  // namespace OrvixPyx
