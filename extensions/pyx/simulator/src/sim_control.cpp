// The control channel's operations: one JSON object in, one JSON object out.

#include <cstdlib>

#include "Helper/json_text.h"
#include "OrvixSrv/Views.h"
#include "sim_upload.h"
#include "simulator.h"

namespace PyxSim {

using OrvixSrv::ConstValueRef;
using OrvixSrv::Value;
using OrvixSrv::ValueRef;
using OrvixSrv::ValueType;
using ZtPyx::Wire::Command;

namespace {

// Thrown by the helpers below and caught in control_locked, which turns the text into the "error"
// of the answer. Helpers can therefore return plain values.
struct ControlError {
    std::string text;
};

// A missing name gives an unbound reference, which callers test with bound(). A JSON null is
// present and therefore bound.
ConstValueRef operand(ConstValueRef operation, char const* name) {
    return operation.contains(name) ? operation[name] : ConstValueRef();
}

// Left out and null both give nullopt; anything else that is not a number up to the maximum
// throws. Callers rely on that bound when they cast to a narrower type: with 65535 as maximum,
// 65536 is refused and not cut to 0.
std::optional<uint64_t> optional_number(ConstValueRef operation, char const* name, uint64_t maximum) {
    ConstValueRef const value = operand(operation, name);
    if (!value.bound() || value.type() == ValueType::Null) return std::nullopt;
    std::optional<uint64_t> const read = unsigned_from_json(value);
    uint64_t const number = read.value_or(0);
    if (!read || number > maximum) {
        throw ControlError{std::string("'") + name + "' must be a number from 0 to " + std::to_string(maximum)};
    }
    return number;
}

// An optional text that is left out comes back empty, so callers cannot tell it from a given "".
std::string text_operand(ConstValueRef operation, char const* name, bool required) {
    ConstValueRef const value = operand(operation, name);
    if (!value.bound() || value.type() == ValueType::Null) {
        if (required) throw ControlError{std::string("'") + name + "' is missing"};
        return {};
    }
    if (value.type() != ValueType::String) throw ControlError{std::string("'") + name + "' must be a text"};
    return value.get_string();
}

std::optional<NetId> net_id_operand(ConstValueRef operation) {
    std::string const text = text_operand(operation, "net_id", false);
    if (text.empty()) return std::nullopt;
    std::optional<NetId> const net_id = parse_net_id(text);
    if (!net_id) throw ControlError{"'net_id' must be a net id of six numbers"};
    return net_id;
}

// The runtime an operation names by "net_id" and "port"; without either, the first runtime that knows the
// symbol (or the first runtime of all when there is no symbol).
Runtime& select_runtime(World& world, ConstValueRef operation, std::string const& symbol) {
    std::optional<NetId> const net_id = net_id_operand(operation);
    std::optional<uint64_t> const port = optional_number(operation, "port", 65535);
    for (std::unique_ptr<Device>& device : world.devices) {
        // Compares the device found by the world's own lookup instead of the net ids, so whichever
        // ids that lookup accepts for a device also select it here.
        if (net_id && world.device(*net_id) != device.get()) continue;
        for (std::unique_ptr<Runtime>& runtime : device->runtimes) {
            if (port && runtime->port != *port) continue;
            uint32_t ignored = 0;
            // The symbol guides the search only when neither "net_id" nor "port" is given. With
            // one of them the first matching runtime is taken even if it does not know the symbol,
            // and get_value or set_value then reports the error.
            if (!net_id && !port && !symbol.empty() && !runtime->resolve(symbol, ignored)) continue;
            return *runtime;
        }
    }
    throw ControlError{symbol.empty() ? "no such runtime" : "no runtime knows '" + symbol + "'"};
}

FaultKind fault_kind(std::string const& name) {
    static std::pair<char const*, FaultKind> const kKinds[] = {
        {"open", FaultKind::Open},
        {"result", FaultKind::Result},
        {"disconnect", FaultKind::Disconnect},
        {"latency", FaultKind::Latency},
        {"sum_unsupported", FaultKind::SumUnsupported},
        {"handle_write_unsupported", FaultKind::HandleWriteUnsupported},
        {"sum_limit", FaultKind::SumLimit},
        {"entry_error", FaultKind::EntryError},
        {"unset_count", FaultKind::UnsetCount},
        {"online_change", FaultKind::OnlineChange},
    };
    for (auto const& [text, kind] : kKinds) {
        if (name == text) return kind;
    }
    throw ControlError{"unknown fault kind '" + name + "'"};
}

// Read in both directions: read_fault turns a name into a command and command_name turns it back
// for the log, so both use the same words.
std::pair<char const*, Command> const kCommandNames[] = {
    {"open", Command::Open},
    {"local_address", Command::LocalAddress},
    {"read", Command::Read},
    {"write", Command::Write},
    {"read_write", Command::ReadWrite},
    {"read_state", Command::ReadState},
    {"write_control", Command::WriteControl},
    {"device_info", Command::DeviceInfo},
};

char const* command_name(Command command) {
    for (auto const& [text, value] : kCommandNames) {
        if (value == command) return text;
    }
    // Keeps the log readable for a command that is not in the table instead of failing the whole
    // answer.
    return "unknown";
}

// Only "kind" is required. The operands that narrow a fault are assigned only when given, so the
// others keep the defaults of Fault.
Fault read_fault(ConstValueRef operation) {
    Fault fault;
    fault.kind = fault_kind(text_operand(operation, "kind", true));
    fault.net_id = net_id_operand(operation);
    // Tests whether a number was given, not whether it is nonzero, so an explicit 0 is assigned
    // too.
    if (std::optional<uint64_t> const port = optional_number(operation, "port", 65535)) {
        fault.port = static_cast<uint16_t>(*port);
    }
    if (std::optional<uint64_t> const group = optional_number(operation, "group", 0xFFFFFFFF)) {
        fault.group = static_cast<uint32_t>(*group);
    }
    if (std::optional<uint64_t> const offset = optional_number(operation, "offset", 0xFFFFFFFF)) {
        fault.offset = static_cast<uint32_t>(*offset);
    }
    if (std::string const command = text_operand(operation, "command", false); !command.empty()) {
        bool found = false;
        for (auto const& [text, value] : kCommandNames) {
            if (command == text) {
                fault.command = value;
                found = true;
            }
        }
        if (!found) throw ControlError{"unknown command '" + command + "'"};
    }
    if (std::optional<uint64_t> const count = optional_number(operation, "count", 0x7FFFFFFF)) {
        fault.remaining = static_cast<int64_t>(*count);
    }
    // These three fall back to 0 when left out. The delay is capped at 3600000 ms, one hour.
    fault.code = static_cast<uint32_t>(optional_number(operation, "code", 0xFFFFFFFF).value_or(0));
    fault.ms = static_cast<uint32_t>(optional_number(operation, "ms", 3600000).value_or(0));
    fault.entries = static_cast<uint32_t>(optional_number(operation, "entries", 0xFFFFFFFF).value_or(0));
    // A result of 0 means success to the client, so such a fault would have no effect. Leaving the
    // code out and giving 0 are refused alike.
    if (fault.kind == FaultKind::Result && fault.code == 0) throw ControlError{"a result fault needs a 'code'"};
    return fault;
}

std::string answer(Value&& value) { return OrvixSrv::Json::to_string(value); }

Value ok() {
    Value value;
    ValueRef(value).ensure_object().insert_or_update("ok", Value(true));
    return value;
}

}  // namespace

// Takes no lock itself although it reads and changes world_, faults_ and calls_, so no other
// thread may use them during the call.
std::string Simulator::control_locked(ConstValueRef operation) {
    try {
        std::string const op = text_operand(operation, "op", true);
        Value reply = ok();
        // A view into reply, through which the branches add their fields to the "ok" already
        // there. It is not used again once reply is moved into the answer.
        OrvixSrv::ObjectView const out = ValueRef(reply).get_object();
        if (op == "set" || op == "get") {
            std::string const symbol = text_operand(operation, "symbol", true);
            Runtime& runtime = select_runtime(*world_, operation, symbol);
            std::string error;
            if (op == "set") {
                ConstValueRef const value = operand(operation, "value");
                // Only a missing "value" is refused here; a JSON null goes on to set_value, which
                // decides about it.
                if (!value.bound()) throw ControlError{"'value' is missing"};
                if (!runtime.set_value(symbol, value, error)) throw ControlError{error};
            } else {
                std::optional<Value> value = runtime.get_value(symbol, error);
                if (!value) throw ControlError{error};
                out.insert_or_update("value", std::move(*value));
            }
        } else if (op == "state") {
            // select_runtime would settle for the first runtime if nothing named one, so a
            // forgotten port would change the state of a runtime nobody asked for.
            if (!operand(operation, "port").bound()) throw ControlError{"'port' is missing"};
            std::optional<uint64_t> const state = optional_number(operation, "pyx_state", 65535);
            if (!state) throw ControlError{"'pyx_state' is missing"};
            Runtime& runtime = select_runtime(*world_, operation, {});
            runtime.pyx_state = static_cast<uint16_t>(*state);
            // Without "device_state" the runtime keeps the one it has.
            if (std::optional<uint64_t> const device_state = optional_number(operation, "device_state", 65535)) {
                runtime.device_state = static_cast<uint16_t>(*device_state);
            }
        } else if (op == "online_change") {
            Runtime& runtime = select_runtime(*world_, operation, {});
            runtime.online_change();
            // Read after the change, so the answer carries the new count.
            out.insert_or_update("counter", Value(static_cast<long long>(runtime.online_change_counter)));
        } else if (op == "load") {
            std::string error;
            // The description is loaded into a simulator of its own first, so a broken one leaves
            // the running world as it was.
            std::unique_ptr<Simulator> loaded = from_file(text_operand(operation, "description", true), error);
            if (!loaded) throw ControlError{error};
            // A runtime whose symbols or data types changed raises its symbol version, as a download does.
            for (std::unique_ptr<Device>& device : loaded->world_->devices) {
                // Devices and runtimes that the old world lacks keep the symbol version of their
                // description. For those in both worlds the old version counts, not the described
                // one.
                Device* const before = world_->device(device->net_id);
                if (before == nullptr) continue;
                for (std::unique_ptr<Runtime>& runtime : device->runtimes) {
                    Runtime* const old = before->runtime(runtime->port);
                    if (old == nullptr) continue;
                    // The version is one byte, so the cast wraps it: 7 becomes 8 and 255 becomes
                    // 0.
                    runtime->symbol_version = same_upload(*old, *runtime)
                                                  ? old->symbol_version
                                                  : static_cast<uint8_t>(old->symbol_version + 1);
                }
            }
            // Replaces the devices and runtimes with all their state, so the pointers into the old
            // world end here. Only the world is taken over; waiting faults and logged calls stay.
            world_ = std::move(loaded->world_);
        } else if (op == "fault") {
            // read_fault throws before anything is appended, so a faulty operation leaves the list
            // unchanged.
            faults_.push_back(read_fault(operation));
        } else if (op == "clear_faults") {
            faults_.clear();
        } else if (op == "log") {
            Value list;
            OrvixSrv::VectorView const calls = ValueRef(list).ensure_vector();
            for (LoggedCall const& call : calls_) {
                Value entry;
                OrvixSrv::ObjectView const fields = ValueRef(entry).ensure_object();
                fields.insert_or_update("command", Value(command_name(call.command)));
                fields.insert_or_update("net_id", Value(std::string_view(net_id_text(call.net_id))));
                fields.insert_or_update("port", Value(static_cast<int>(call.port)));
                // Group, offset and lengths go through long long because a value such as
                // 0xF0000000 does not fit a 32-bit int.
                fields.insert_or_update("group", Value(static_cast<long long>(call.group)));
                fields.insert_or_update("offset", Value(static_cast<long long>(call.offset)));
                fields.insert_or_update("read_length", Value(static_cast<long long>(call.read_length)));
                fields.insert_or_update("write_length", Value(static_cast<long long>(call.write_length)));
                calls << std::move(entry);
            }
            out.insert_or_update("calls", std::move(list));
        } else if (op == "clear_log") {
            calls_.clear();
        } else if (op == "handles") {
            std::size_t count = 0;
            // Sums over all runtimes of all devices; "net_id" and "port" do not narrow it.
            for (std::unique_ptr<Device> const& device : world_->devices) {
                for (std::unique_ptr<Runtime> const& runtime : device->runtimes) count += runtime->live_handles();
            }
            out.insert_or_update("count", Value(static_cast<long long>(count)));
        } else {
            throw ControlError{"unknown op '" + op + "'"};
        }
        return answer(std::move(reply));
    } catch (ControlError const& failure) {
        // Starts a new object, so fields that a branch had already put into its reply do not
        // appear beside the error. Exceptions of other types pass on to the caller.
        Value reply;
        OrvixSrv::ObjectView const out = ValueRef(reply).ensure_object();
        out.insert_or_update("ok", Value(false));
        out.insert_or_update("error", Value(std::string_view(failure.text)));
        return answer(std::move(reply));
    }
}

}  // namespace PyxSim
