/*
 * Method calls and property accesses pass through here twice. The planning functions check access
 * and types, encode the values and append headers and data to the sum request buffers; the taking
 * functions later look the method or property up again and decode its answer. Answers carry no
 * name, so they must be taken in the order in which the calls were planned: the result words come
 * off the front of a shared `ResponseSpan`, and the decoder's offset moves on from one answer to
 * the next.
 */
#include "method_calls.h"

#include <algorithm>
#include <cctype>

#include "datatype_cache.h"
#include "device_states.h"
#include "path_text.h"
#include "pyx/pyx_result_codes.h"
#include "pyx_connection.h"
#include "symbol_handles.h"

namespace OrvixPyx {

using OrvixSrv::ConstValueRef;
using OrvixSrv::ExtensionResult;
using OrvixSrv::ExtensionResultBuilder;
using OrvixSrv::Value;
using OrvixSrv::ValueRef;
using OrvixSrv::ValueType;

namespace {

// Accepts a device code as it came, so a caller can pass 0 and simply test `failed()`. With a
// nonzero code, the path "PLC1.fb" and "Getter invocation failed", the text becomes "Getter
// invocation failed. [PLC1.fb]".
ExtensionResult call_failure(uint32_t code, std::string const& path, std::string const& text) {
    // Most answers succeed: no text is built for them.
    if (code == 0) return {};
    ExtensionResultBuilder builder(code, path);
    builder << text;
    return builder.to_result();
}

std::string call_quoted(std::string const& text) { return "'" + text + "'"; }

void append_call_word(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t bytes[4];
    write_u32(bytes, value);
    out.insert(out.end(), bytes, bytes + 4);
}

// Parameters can be looked up by name only in these two kinds; a plain value can serve just the
// parameter that bears the method's own name.
bool is_object_value(ConstValueRef value) {
    return value.type() == ValueType::Struct || value.type() == ValueType::Map;
}

// Pointers and references (also as array elements) and aliases of a reference.
bool call_type_needs_following(Datatype const& type) {
    return type.is_indirect() || (type.flags() & DatatypeFlag::kReferenceAlias) != 0;
}

// The access check answers hidden and not whitelisted with one bool, so the text mentions the
// whitelist whenever the runtime uses one.
std::string call_hidden_text(RuntimeConfig const& runtime) {
    return runtime.settings().use_whitelisting() ? "Symbol is hidden or not whitelisted" : "Symbol is hidden";
}

// What the runtime's access rules say about calling through the path, before anything is sent.
ExtensionResult access_refusal(RuntimeConfig const& runtime, std::string const& path, bool writes) {
    // The method or property of a hidden instance is hidden with it.
    std::string owner = path;
    // Cuts the last element off in place. A path of one element leaves `owner` empty, and the
    // owner checks are then skipped.
    split_last_path_element(owner);
    // Tested before the read-only rule, so a path that is both hidden and read-only is reported as
    // hidden.
    if (runtime.is_hidden_or_not_whitelisted(path) || (!owner.empty() && runtime.is_hidden_or_not_whitelisted(owner))) {
        return call_failure(OrvixSrv::HMI_PYX_E_SYMBOL_HIDDEN, path, call_hidden_text(runtime));
    }
    if (writes && (runtime.is_read_only_path(path) || (!owner.empty() && runtime.is_read_only_path(owner)))) {
        return call_failure(OrvixSrv::HMI_PYX_E_READONLY, path, "Symbol is ready-only");
    }
    return {};
}

// The bytes of the data span a decoder may read for an answer of `length` bytes from `start`.
std::span<uint8_t const> call_answer_window(std::span<uint8_t const> data, uint64_t start, uint64_t length) {
    // The window starts at the first byte of `data`, not at `start`, because the decoder's offset
    // counts from there. With 40 bytes of data and `start` 16, a length of 8 gives the first 24
    // bytes, and a length of 100 is cut to the 40 that exist.
    uint64_t const end = start + length;
    return data.first(static_cast<std::size_t>(std::min<uint64_t>(end, data.size())));
}

}  // namespace

// Takes the next word off the front. With fewer than four bytes left the remainder is dropped and
// 0 returned, so later calls return 0 as well: six bytes yield one word, then zeros.
uint32_t ResponseSpan::take_u32() {
    if (rest.size() < 4) {
        rest = {};
        return 0;
    }
    uint32_t const value = read_u32(rest.data());
    rest = rest.subspan(4);
    return value;
}

// An empty type name and "void" in any letter case, such as "VOID", both mean that the answer
// holds no return value. Planning and decoding both ask here, which keeps the planned length and
// the decoded layout in agreement.
bool returns_value(std::string const& return_type) {
    if (return_type.empty()) return false;
    std::string lower(return_type);
    // `std::tolower` is undefined for negative arguments, hence the `unsigned char` parameter for
    // bytes above 127.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower != "void";
}

// Plans one call. Lengths and parameter bytes are gathered in local variables and reach
// `method_calls` only after the last check, so a refused call leaves the buffers as they were and
// the calls planned before it stay valid. `read_value` has no such guarantee: it may already have
// been given a type.
CallPlanResult plan_method_call(ExtensionState&, ValueWriter& parameters, SumRequestBuffers& method_calls,
                                RuntimeConfigPtr const& runtime, std::string const& native_path,
                                DatatypePtr const& datatype, SymbolInfo const& symbol, ConstValueRef write_value,
                                ValueRef read_value) {
    RuntimeConfig& r = *runtime;
    auto failed = [](ExtensionResult result) {
        CallPlanResult out;
        out.result = std::move(result);
        return out;
    };
    auto const method = datatype->find_method(symbol.method_name());
    if (method == datatype->methods().end()) {
        return failed(call_failure(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE, native_path,
                                   "No type information for method " + call_quoted(symbol.method_text)));
    }
    if (r.settings().is_read_only()) {
        return failed(
            call_failure(OrvixSrv::HMI_PYX_E_READONLY, native_path,
                         "Methods of read-only runtimes can not be called, even if they don't have any parameters."));
    }
    // Access checks, type following and the encoder work on the path without array indices. A
    // refusal from `access_refusal` therefore names the stripped path, while the failures built
    // directly in this function name `native_path`.
    std::string const stripped = strip_array_indices(native_path);
    // A call may change the program's state whatever its parameters: a hidden or read-only path is refused.
    if (ExtensionResult refused = access_refusal(r, stripped, true); refused.failed()) return failed(refused);

    // Summed in 64 bits so that the limit check sees the true total: 4,294,967,295 bytes of return
    // value plus 2 of output make 4,294,967,297, where 32 bits would wrap to 1.
    uint64_t read_length = 0;
    if (returns_value(method->return_type)) {
        DatatypePtr const type = lookup_datatype(r, method->return_type, LookupOption::kLock);
        if (type == nullptr) {
            return failed(call_failure(OrvixSrv::HMI_PYX_E_MISSING_SYMBOL_TYPE, native_path,
                                       "No type information for return type " + call_quoted(method->return_type)));
        }
        // Both exits of this branch are failures. The type is followed only to name its target in
        // the reason, or to pass on why it could not be followed.
        if (call_type_needs_following(*type)) {
            TypeLookup const lookup =
                follow_type(r, stripped, type, true, false, TypeFollow::kDefault, kUnlimitedDereferences);
            if (lookup.result.failed()) return failed(lookup.result);
            return failed(call_failure(OrvixSrv::HMI_PYX_E_NOT_IMPLEMENTED, native_path,
                                       "Methods returning references or pointers are not fully supported by Velmar "
                                       "PYX. The dereferenced type is " +
                                           call_quoted(lookup.datatype != nullptr ? lookup.datatype->name() : "")));
        }
        read_value.set_type(read_value_type(*type, PlcAttributes{}));
        read_length = type->size();
    }
    std::vector<uint8_t> data;
    // An output adds its size to the answer, an input adds its encoded bytes to the request, and a
    // parameter with both flags does both. With a 2-byte return value, a 4-byte input, an 8-byte
    // output and a 4-byte parameter that is both, `read_length` ends at 2 + 8 + 4 = 14 and `data`
    // at 4 + 4 = 8 bytes.
    for (MethodParameter const& parameter : method->parameters) {
        if ((parameter.flags & MethodParameter::kOutput) != 0) {
            DatatypePtr const type = lookup_datatype(r, parameter.type_name, LookupOption::kLock);
            // An unknown output type is let through at this point, because planning needs no more
            // than `parameter.size`; the type name is used when the answer is decoded.
            if (type != nullptr && (type->flags() & DatatypeFlag::kReferenceAlias) != 0) {
                return failed(call_failure(OrvixSrv::HMI_PYX_E_NOT_IMPLEMENTED, native_path,
                                           "Methods with references or pointers as output parameters are not fully "
                                           "supported by Velmar PYX."));
            }
            read_length += parameter.size;
        }
        if ((parameter.flags & MethodParameter::kInput) == 0) continue;
        ConstValueRef value;
        // A parameter named like the method receives the write value whole. This test comes first,
        // so an object is not searched for a member of that name.
        if (parameter.name == method->name) {
            value = write_value;
        } else if (is_object_value(write_value) && write_value.contains(parameter.name)) {
            value = write_value[parameter.name];
        } else {
            return failed(call_failure(OrvixSrv::HMI_PYX_E_MISSING_PARAMETER, native_path,
                                       "Missing method parameter " + call_quoted(parameter.name)));
        }
        DatatypePtr type = lookup_datatype(r, parameter.type_name, LookupOption::kLock);
        if (type == nullptr) {
            return failed(call_failure(OrvixSrv::HMI_PYX_E_MISSING_SYMBOL_TYPE, native_path,
                                       "No type information for parameter type " + call_quoted(parameter.type_name) +
                                           " (parameter " + call_quoted(parameter.name) + ")"));
        }
        // Unlike a return type, an indirect parameter type is accepted: the value is encoded as
        // the type it leads to. If following succeeds without yielding a type, the declared one is
        // kept.
        if (call_type_needs_following(*type)) {
            TypeLookup const lookup =
                follow_type(r, stripped, type, true, false, TypeFollow::kDefault, kUnlimitedDereferences);
            if (lookup.result.failed()) return failed(lookup.result);
            if (lookup.datatype != nullptr) type = lookup.datatype;
        }
        // Each value is encoded into a buffer of its own and then appended, so the parameters lie
        // back to back in declaration order.
        std::vector<uint8_t> bytes;
        ExtensionResult const encoded =
            parameters.write_symbol_value(stripped, type, value, bytes, 0, symbol.attributes, 0, kGrowBuffer);
        if (encoded.failed()) return failed(encoded);
        data.insert(data.end(), bytes.begin(), bytes.end());
    }
    // Must stay ahead of the header words below, which narrow both lengths to 32 bits, and ahead
    // of the first append, so that a refusal changes no buffer.
    if (read_length > kMaxPlannedReadLength || data.size() > kMaxPlannedReadLength) {
        return failed(call_failure(OrvixSrv::HMI_PYX_E_REQUEST_TOO_LARGE, native_path,
                                   "The method call needs more bytes than a device request may carry"));
    }
    // One call is four words, 16 bytes: group, handle, bytes to read, bytes to write. The order is
    // fixed, and the data must be appended in the same sequence as the headers, since only the
    // write length tells where one call's bytes end. A method without parameters or return value
    // still gets its header, with both lengths 0.
    append_call_word(method_calls.headers, kValueByHandleGroup);
    append_call_word(method_calls.headers, symbol.handle);
    append_call_word(method_calls.headers, static_cast<uint32_t>(read_length));
    append_call_word(method_calls.headers, static_cast<uint32_t>(data.size()));
    method_calls.data.insert(method_calls.data.end(), data.begin(), data.end());
    if (read_length == 0) read_value.set_type(ValueType::Null);
    // The count in `method_calls` is not touched here; the call and its answer length are reported
    // in the result instead.
    CallPlanResult planned;
    planned.count = 1;
    planned.read_length = static_cast<uint32_t>(read_length);
    return planned;
}

// Finds the type that declares the method. The symbol's own type is preferred if it really has a
// method of that name; otherwise the type of the path without its last element is returned, and
// its methods are not checked here. Null means that neither was found, which includes a path with
// no parent element.
DatatypePtr method_holder_type(ExtensionState& state, RuntimeConfig& runtime, std::string const& native_path,
                               SymbolInfo const& symbol) {
    std::string const stripped = strip_array_indices(native_path);
    if (!symbol.type_text.empty()) {
        DatatypePtr const own = find_datatype(runtime, stripped, symbol.type_text, false, LookupOption::kLock);
        if (own != nullptr && own->find_method(symbol.method_name()) != own->methods().end()) return own;
    }
    std::string parent = native_path;
    split_last_path_element(parent);
    if (parent.empty()) return nullptr;
    return datatype_of_path_plain(state, runtime, parent, true);
}

DatatypePtr property_parent_type(ExtensionState& state, RuntimeConfig& runtime, std::string const& native_path,
                                 SymbolInfo const& symbol) {
    // With this bit set, the symbol's `type_text` itself names the type that holds the property;
    // otherwise the holder is the type of the path one element up.
    if ((symbol.flags & 0x2) != 0) {
        return find_datatype(runtime, strip_array_indices(native_path), symbol.type_text, false, LookupOption::kLock);
    }
    std::string parent = native_path;
    split_last_path_element(parent);
    return datatype_of_path_plain(state, runtime, parent, true);
}

namespace {

// The property of the symbol in its parent type, or the failure that there is none (named for planning, as
// the answers are named too).
struct PropertyLookup {
    // `property` points into this type's list of properties, so it must not be used after the type
    // held here is gone.
    DatatypePtr parent;
    PropertyAccessors const* property = nullptr;
    ExtensionResult result;
};

// `result` is failed exactly when `property` is null, so callers test the result before they
// dereference. Planning passes `check_kind` as true and insists on a Map or Struct parent; taking
// an answer passes false and relies on the property lookup alone.
PropertyLookup find_property_of(ExtensionState& state, RuntimeConfig& runtime, std::string const& native_path,
                                SymbolInfo const& symbol, bool check_kind) {
    PropertyLookup out;
    out.parent = property_parent_type(state, runtime, native_path, symbol);
    if (out.parent == nullptr) {
        out.result = call_failure(OrvixSrv::HMI_PYX_E_MISSING_SYMBOL_TYPE, native_path,
                                  "No type information for parent of property");
        return out;
    }
    auto const kind = static_cast<ValueType>(out.parent->kind());
    if (check_kind && kind != ValueType::Map && kind != ValueType::Struct) {
        out.result = call_failure(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE, native_path,
                                  "Bad type information for parent of property");
        return out;
    }
    auto const found = out.parent->find_property(symbol.property_name);
    if (found == out.parent->properties().end()) {
        out.result = call_failure(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE, native_path,
                                  "No type information for property " + call_quoted(symbol.property_name));
        return out;
    }
    out.property = &*found;
    return out;
}

}  // namespace

// Plans a getter read, a setter write or both, depending on the accessors and on whether there is
// a value to write. Every failure returns before `getters` or `setters` is appended to, so a
// refused access leaves both as they were, though `read_value` may have been given a type by then.
ExtensionResult plan_property_access(ExtensionState& state, ValueWriter& parameters, SumRequestList& getters,
                                     SumRequestBuffers& setters, RuntimeConfigPtr const& runtime,
                                     std::string const& native_path, SymbolInfo const& symbol,
                                     ConstValueRef write_value, ValueRef read_value) {
    RuntimeConfig& r = *runtime;
    PropertyLookup const lookup = find_property_of(state, r, native_path, symbol, true);
    if (lookup.result.failed()) return lookup.result;
    PropertyAccessors const& property = *lookup.property;
    std::string const stripped = strip_array_indices(native_path);

    // Stays null for a property without a type name, which is no failure in itself: the getter
    // length then remains 0 and no read is planned.
    DatatypePtr type;
    if (!property.type_name.empty()) {
        type = lookup_datatype(r, property.type_name, LookupOption::kLock);
        if (type != nullptr && call_type_needs_following(*type)) {
            TypeLookup const followed =
                follow_type(r, stripped, type, true, false, TypeFollow::kDefault, kUnlimitedDereferences);
            if (followed.result.failed()) return followed.result;
            if (followed.datatype != nullptr) type = followed.datatype;
        }
        if (type == nullptr) {
            return call_failure(OrvixSrv::HMI_PYX_E_MISSING_SYMBOL_TYPE, native_path,
                                "No type information for property type " + call_quoted(property.type_name) +
                                    " (property " + call_quoted(property.name) + ")");
        }
    }
    // Nonzero only if there is a getter and a type with a size. A 2-byte property with a getter
    // gives 2 and a typed `read_value`; the same property with just a setter gives 0 and Null.
    uint32_t getter_length = 0;
    if (type != nullptr && property.has_getter() && type->size() != 0) {
        getter_length = type->size();
        read_value.set_type(read_value_type(*type, PlcAttributes{}));
    } else {
        read_value.set_type(ValueType::Null);
    }

    // A Null write value means that nothing is to be written. With both accessors, a value plans
    // setter and getter, and Null plans the getter alone. A getter alone refuses a value, and a
    // setter alone refuses Null.
    bool const writing = write_value.type() != ValueType::Null;
    bool const getter = property.has_getter();
    bool const setter = property.has_setter();
    if (!getter && !setter) {
        return call_failure(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE, native_path,
                            call_quoted("Property " + property.name + " has neither getter nor setter"));
    }
    if (getter && !setter && writing) {
        return call_failure(
            OrvixSrv::HMI_PYX_E_INVALID_PARAMETER, native_path,
            call_quoted("Property " + property.name + " has no setter but was called with a write-value"));
    }
    if (!getter && setter && !writing) {
        return call_failure(
            OrvixSrv::HMI_PYX_E_MISSING_PARAMETER, native_path,
            call_quoted("Property " + property.name + " has no getter but was called without a write-value"));
    }
    // A getter runs program code as a method does: a hidden path is refused before anything is sent (the
    // setter's encoder refuses it for writes).
    if (getter) {
        // False asks for the hidden check only, so a read-only property can still be read.
        if (ExtensionResult refused = access_refusal(r, stripped, false); refused.failed()) return refused;
    }
    if (setter && writing) {
        std::vector<uint8_t> bytes;
        ExtensionResult const encoded =
            parameters.write_symbol_value(stripped, type, write_value, bytes, 0, symbol.attributes, 0, kGrowBuffer);
        if (encoded.failed()) return encoded;
        if (!bytes.empty()) {
            // A setter header has three words, 12 bytes, with no read length, unlike the four of a
            // method call. The count is raised here directly, together with the header and the
            // data it stands for.
            append_call_word(setters.headers, kValueByHandleGroup);
            append_call_word(setters.headers, symbol.handle);
            append_call_word(setters.headers, static_cast<uint32_t>(bytes.size()));
            setters.data.insert(setters.data.end(), bytes.begin(), bytes.end());
            ++setters.count;
        }
    }
    if (getter && getter_length != 0) {
        // The request entry, the total and the list of lengths must grow together: reads of 2 and
        // 8 bytes add 10 to the total and the entries 2 and 8 to the list.
        push_value_read(getters, symbol, getter_length);
        getters.total += getter_length;
        getters.lengths.push_back(getter_length);
    }
    return {};
}

// Takes one call's two result words and its part of the data. The first field of the outcome is
// true for the two failures found before anything was taken: `pairs` and the decoder then still
// stand at this call's answer, so the next call's answer cannot be read from there. Later failures
// concern this call alone and leave both at the next answer.
CallOutcome take_method_result(ExtensionState& state, RuntimeConfig& runtime, std::string const& path,
                               SymbolInfo const& symbol, ValueReader& decoder, std::span<uint8_t const> data,
                               ResponseSpan& pairs, ValueRef read_value) {
    DatatypePtr const type = method_holder_type(state, runtime, path, symbol);
    if (type == nullptr) {
        return {true, call_failure(OrvixSrv::HMI_PYX_E_MISSING_SYMBOL_TYPE, path,
                                   "No type information for datatype " + call_quoted(symbol.type_text))};
    }
    auto const method = type->find_method(symbol.method_name());
    if (method == type->methods().end()) {
        ExtensionResultBuilder builder(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE);
        builder << "Method " << call_quoted(symbol.method_text) << " doesn't exist for type "
                << call_quoted(type->name());
        return {true, builder.to_result()};
    }
    // The code comes first, then the number of bytes returned. Both are taken even if the call
    // failed, or the next call would read this one's length as its code.
    uint32_t const code = pairs.take_u32();
    uint32_t const returned = pairs.take_u32();
    ExtensionResult result = call_failure(code, path, "Method invocation failed");
    uint64_t const start = decoder.offset();
    // The answer is read within its returned length only.
    std::span<uint8_t const> const window = call_answer_window(data, start, returned);
    // The return value lies ahead of the outputs, so it has to be decoded first; the outputs
    // follow in declaration order from wherever the decoder then stands.
    if (!result.failed() && returns_value(method->return_type)) {
        result = decoder.read_symbol_value(path, method->return_type, symbol, window, read_value);
    }
    bool restructured = false;
    for (MethodParameter const& parameter : method->parameters) {
        if (result.failed()) break;
        if (parameter.type_name.empty()) {
            result = call_failure(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE, path,
                                  "No typename for method parameter " + call_quoted(parameter.name));
            break;
        }
        if ((parameter.flags & MethodParameter::kOutput) == 0) continue;
        Value output;
        result = decoder.read_symbol_value(path, parameter.type_name, symbol, window, ValueRef(output));
        // An output that decodes to Null is left out of the result. A failure also goes on to the
        // next round, where the check at the top ends the loop.
        if (result.failed() || output.type() == ValueType::Null) continue;
        // The plain return value is wrapped only once an output has a value to show. A call
        // returning 5 with an output `n` of 3 becomes `returnValue` 5 and `outputParameters` with
        // `n` 3; without outputs it stays 5. The value is copied first and `read_value` set to
        // Null, so that a returned structure becomes a member and is not extended in place.
        if (!restructured) {
            Value const returned_value{ConstValueRef(read_value)};
            read_value.set_type(ValueType::Null);
            read_value.ensure_object().insert_or_update("returnValue", returned_value);
            restructured = true;
        }
        // A parameter that is both input and output is listed under the first name only.
        char const* const group_name =
            (parameter.flags & MethodParameter::kInput) != 0 ? "inputOutputParameters" : "outputParameters";
        if (!read_value.contains(group_name))
            read_value.ensure_object().insert(group_name, Value().set_type(ValueType::Struct));
        read_value[group_name].ensure_object().insert_or_update(parameter.name, output);
    }
    // A call whose answer could not be decoded whole ends with the error alone, without the part that was.
    if (result.failed()) read_value.set(Value());
    // Moves by the returned length, whatever was actually decoded: with `start` 16 and 10 bytes
    // returned, the next answer begins at 26 even if decoding stopped at 20.
    decoder.reset(start + returned);
    return {false, result};
}

// Takes the setter's and the getter's answers, which arrive in separate word spans.
// `getter_length` must be the length planned for this property, because a getter's answer brings a
// code but no length of its own.
PropertyOutcome take_property_result(ExtensionState& state, RuntimeConfig& runtime, std::string const& native_path,
                                     SymbolInfo const& symbol, uint32_t getter_length, ValueReader& decoder,
                                     std::span<uint8_t const> data, ResponseSpan& getter_words,
                                     ResponseSpan& setter_words, ConstValueRef write_value, ValueRef read_value) {
    PropertyOutcome outcome;
    PropertyLookup const lookup = find_property_of(state, runtime, native_path, symbol, false);
    if (lookup.result.failed()) {
        outcome.critical = true;
        outcome.result = lookup.result;
        return outcome;
    }
    PropertyAccessors const& property = *lookup.property;
    // Without a setter or a value to write, `setter_words` is left alone for the properties that
    // follow.
    bool const setter_used = property.has_setter() && write_value.type() != ValueType::Null;
    ExtensionResult setter_result;
    if (setter_used) setter_result = call_failure(setter_words.take_u32(), native_path, "Setter invocation failed");
    ExtensionResult getter_result;
    uint32_t getter_code = 0;
    ExtensionResult decoded;
    // A getter without a type (or of size 0) was not sent: there is no answer of it to take.
    if (property.has_getter() && getter_length != 0) {
        getter_code = getter_words.take_u32();
        getter_result = call_failure(getter_code, native_path, "Getter invocation failed");
        uint64_t const start = decoder.offset();
        outcome.getter_used = true;
        if (getter_result.failed() || property.type_name.empty()) {
            // For this code `read_value` is made Null; after other getter failures it keeps what
            // it held.
            if (getter_code == OrvixSrv::PYXERR_DEVICE_INVALIDSIZE) read_value.set_type(ValueType::Null);
        } else {
            decoded = decoder.read_symbol_value(native_path, property.type_name, symbol,
                                                call_answer_window(data, start, getter_length), read_value);
        }
        // The planned length is skipped even when the getter failed or nothing was decoded. With
        // getters of 2 and 8 bytes starting at 0, the second is read from 2 whatever became of the
        // first.
        decoder.reset(start + getter_length);
    } else {
        read_value.set_type(ValueType::Null);
    }
    // One result is chosen: a decoding failure first, then the setter's, then the getter's. A
    // getter answering `PYXERR_DEVICE_INVALIDSIZE` is excused if a setter ran without failure, so
    // such a write succeeds with a Null read value; on a plain read the same code is reported.
    if (decoded.failed()) {
        outcome.result = decoded;
    } else if (setter_result.failed()) {
        outcome.result = setter_result;
    } else if (!getter_result.failed() || (setter_used && getter_code == OrvixSrv::PYXERR_DEVICE_INVALIDSIZE)) {
        outcome.result = {};
    } else {
        outcome.result = getter_result;
    }
    return outcome;
}

}  // namespace OrvixPyx
