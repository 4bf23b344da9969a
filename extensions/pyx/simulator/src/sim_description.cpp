// The description of a simulated world (README.md) read into its devices and runtimes.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "Helper/encoding.h"
#include "Helper/iso8601.h"
#include "OrvixSrv/Views.h"
#include "sim_world.h"

namespace PyxSim {

using OrvixSrv::ConstValueRef;
using OrvixSrv::Value;
using OrvixSrv::ValueType;

namespace {

// The largest memory area a description may declare, and the memory of all areas of all runtimes together.
constexpr uint64_t kMaxAreaSize = 64u * 1024u * 1024u;
// In bytes; four areas at the single limit of 64 MiB use it up.
constexpr uint64_t kMaxWorldMemory = 256u * 1024u * 1024u;
// The application information of a runtime of the newer generation, readable by name.
constexpr char kApplicationSymbol[] = "Velmar_SystemInfoVarList._Appinfo";
constexpr char kApplicationType[] = "PlcAppInfo";

// Typed access to the description with one convention: false means that error has been filled, and
// a member that is left out or null leaves the output at its default and returns true, except in
// net_id(). One reader serves the whole description, so memory adds up the growth over its
// runtimes.
struct Reader {
    std::string& error;
    uint64_t memory = 0;

    // Grows an area to `size` bytes within the budget of the whole description.
    bool grow(std::vector<uint8_t>& area, uint64_t size) {
        // An area never shrinks, and bytes it already has cost nothing: growing from 100 to 160
        // charges 60 to the budget.
        if (area.size() >= size) return true;
        if (memory + (size - area.size()) > kMaxWorldMemory) {
            error = "the description's memory areas may hold 256 MiB together at most";
            return false;
        }
        memory += size - area.size();
        // Keeps the bytes already there and fills the new ones with 0.
        area.resize(size, 0);
        return true;
    }

    // Also gives an unbound reference when the entry is no object at all, so callers treat a stray
    // number in a list like an object with nothing in it.
    ConstValueRef member(ConstValueRef object, char const* name) {
        if (!object.bound() || (object.type() != ValueType::Map && object.type() != ValueType::Struct) ||
            !object.contains(name)) {
            return {};
        }
        return object[name];
    }

    // A number given as a JSON number, or as decimal or "0x" text.
    bool number(ConstValueRef object, char const* name, uint64_t maximum, uint64_t& out, char const* where) {
        ConstValueRef const value = member(object, name);
        if (!value.bound() || value.type() == ValueType::Null) return true;
        std::optional<uint64_t> const read = unsigned_from_json(value);
        uint64_t const number = read.value_or(0);
        if (!read || number > maximum) {
            error = std::string(where) + ": '" + name + "' must be a number from 0 to " + std::to_string(maximum);
            return false;
        }
        // Written only after the check, so a refused number leaves the output untouched.
        out = number;
        return true;
    }

    // The width of the target sets the limit: up to 255 for a uint8_t, up to 65535 for a uint16_t.
    // A larger number is therefore an error and is never cut off by the cast.
    template <typename T>
    bool field(ConstValueRef object, char const* name, T& out, char const* where) {
        // Starts from the present value, so that a missing member writes the default back
        // unchanged.
        uint64_t number = out;
        if (!this->number(object, name, static_cast<uint64_t>(std::numeric_limits<T>::max()), number, where)) {
            return false;
        }
        out = static_cast<T>(number);
        return true;
    }

    bool text(ConstValueRef object, char const* name, std::string& out, char const* where) {
        ConstValueRef const value = member(object, name);
        if (!value.bound() || value.type() == ValueType::Null) return true;
        if (value.type() != ValueType::String) {
            error = std::string(where) + ": '" + name + "' must be a text";
            return false;
        }
        out = value.get_string();
        return true;
    }

    bool flag(ConstValueRef object, char const* name, bool& out, char const* where) {
        ConstValueRef const value = member(object, name);
        if (!value.bound() || value.type() == ValueType::Null) return true;
        if (value.type() != ValueType::Bool) {
            error = std::string(where) + ": '" + name + "' must be true or false";
            return false;
        }
        out = value.get_bool();
        return true;
    }

    bool net_id(ConstValueRef object, char const* name, NetId& out, char const* where) {
        std::string text;
        // A missing member leaves the text empty, which parse_net_id refuses. A net id is thus
        // required wherever this is called, unlike the other kinds of member.
        if (!this->text(object, name, text, where)) return false;
        std::optional<NetId> const parsed = parse_net_id(text);
        if (!parsed) {
            error = std::string(where) + ": '" + name + "' must be a net id of six numbers";
            return false;
        }
        out = *parsed;
        return true;
    }

    bool list(ConstValueRef object, char const* name, std::vector<ConstValueRef>& out, char const* where) {
        ConstValueRef const value = member(object, name);
        if (!value.bound() || value.type() == ValueType::Null) return true;
        if (value.type() != ValueType::Vector) {
            error = std::string(where) + ": '" + name + "' must be a list";
            return false;
        }
        // Appends references to the elements, so the description must stay alive while the list is
        // in use.
        for (ConstValueRef element : value.get_vector()) out.push_back(element);
        return true;
    }

    // Attributes as an object of names and texts, or as a list of {"name", "value"}.
    bool attributes(ConstValueRef object, Attributes& out, char const* where) {
        ConstValueRef const value = member(object, "attributes");
        if (!value.bound() || value.type() == ValueType::Null) return true;
        // In the object form a value that is not a text becomes an empty one. The list form below
        // goes through text() and refuses it.
        auto text_of = [](ConstValueRef v) -> std::string {
            return v.type() == ValueType::String ? std::string(v.get_string()) : std::string();
        };
        if (value.type() == ValueType::Map || value.type() == ValueType::Struct) {
            for (auto const& [name, item] : value.get_object().entries())
                out.push_back({std::string(name), text_of(item)});
            return true;
        }
        if (value.type() == ValueType::Vector) {
            for (ConstValueRef item : value.get_vector()) {
                std::string name;
                std::string text;
                if (!this->text(item, "name", name, where) || !this->text(item, "value", text, where)) return false;
                out.push_back({name, text});
            }
            return true;
        }
        error = std::string(where) + ": 'attributes' must be an object or a list";
        return false;
    }
};

// Takes the declaration over as written; whether the named types exist and how members are laid
// out is settled later, when read_runtime resolves it.
bool read_type(Reader& reader, ConstValueRef item, TypeDeclaration& type) {
    char const* const where = "type";
    if (!reader.text(item, "name", type.name, where) || !reader.text(item, "kind", type.kind, where) ||
        !reader.text(item, "type", type.type_text, where) || !reader.text(item, "comment", type.comment, where) ||
        !reader.attributes(item, type.attributes, where)) {
        return false;
    }
    // Without "size" the declaration keeps its default. The cap of 16 MiB also makes the cast to
    // 32 bits lossless.
    if (reader.member(item, "size").bound()) {
        uint64_t size = 0;
        if (!reader.number(item, "size", 16u * 1024u * 1024u, size, where)) return false;
        type.size = static_cast<uint32_t>(size);
    }
    std::vector<ConstValueRef> members;
    std::vector<ConstValueRef> methods;
    std::vector<ConstValueRef> properties;
    std::vector<ConstValueRef> values;
    if (!reader.list(item, "members", members, where) || !reader.list(item, "methods", methods, where) ||
        !reader.list(item, "properties", properties, where) || !reader.list(item, "values", values, where)) {
        return false;
    }
    for (ConstValueRef entry : members) {
        Member member;
        if (!reader.text(entry, "name", member.name, "member") ||
            !reader.text(entry, "type", member.type_text, "member") ||
            !reader.text(entry, "comment", member.comment, "member") ||
            !reader.attributes(entry, member.attributes, "member") ||
            !reader.field(entry, "offset", member.offset, "member")) {
            return false;
        }
        // Runs in step with members, one entry for each, because an offset of 0 alone does not say
        // whether it was given.
        type.member_offset_given.push_back(reader.member(entry, "offset").bound());
        type.members.push_back(std::move(member));
    }
    for (ConstValueRef entry : methods) {
        Method method;
        std::vector<ConstValueRef> parameters;
        if (!reader.text(entry, "name", method.name, "method") ||
            !reader.text(entry, "return", method.return_type, "method") ||
            !reader.text(entry, "comment", method.comment, "method") ||
            !reader.attributes(entry, method.attributes, "method") ||
            !reader.list(entry, "parameters", parameters, "method")) {
            return false;
        }
        // Touched only when the description has the member, so a method without "returns" keeps
        // its default; "answer" of a parameter is treated the same way.
        if (reader.member(entry, "returns").bound()) method.returns = OrvixSrv::Value(reader.member(entry, "returns"));
        for (ConstValueRef p : parameters) {
            Parameter parameter;
            if (!reader.text(p, "name", parameter.name, "parameter") ||
                !reader.text(p, "type", parameter.type_text, "parameter") ||
                !reader.text(p, "direction", parameter.direction, "parameter") ||
                !reader.text(p, "comment", parameter.comment, "parameter") ||
                !reader.text(p, "store", parameter.store, "parameter")) {
                return false;
            }
            if (reader.member(p, "answer").bound()) parameter.answer = OrvixSrv::Value(reader.member(p, "answer"));
            method.parameters.push_back(std::move(parameter));
        }
        type.methods.push_back(std::move(method));
    }
    for (ConstValueRef entry : properties) {
        Property property;
        if (!reader.text(entry, "name", property.name, "property") ||
            !reader.text(entry, "type", property.type_text, "property") ||
            !reader.flag(entry, "get", property.get, "property") ||
            !reader.flag(entry, "set", property.set, "property") ||
            !reader.text(entry, "member", property.member, "property") ||
            !reader.text(entry, "comment", property.comment, "property") ||
            !reader.attributes(entry, property.attributes, "property")) {
            return false;
        }
        type.properties.push_back(std::move(property));
    }
    for (ConstValueRef entry : values) {
        EnumValue value;
        // Stricter than number(): only a JSON integer counts, so the text "0x10" is refused here,
        // while negative values are allowed.
        ConstValueRef const number = reader.member(entry, "value");
        if (!reader.text(entry, "name", value.name, "value") ||
            (number.type() != ValueType::Int && number.type() != ValueType::Int64)) {
            reader.error = "enumeration '" + type.name + "': every value needs a name and a whole number";
            return false;
        }
        value.value = number.get_int64();
        type.enum_values.push_back(std::move(value));
    }
    return true;
}

// Adds one stretch of memory to a runtime. The data are the numbers of "bytes" followed by those
// of "hex" when both are given, and "size" can reserve more behind them.
bool read_memory(Reader& reader, ConstValueRef item, Runtime& runtime) {
    char const* const where = "memory";
    uint32_t group = 0;
    uint32_t offset = 0;
    uint64_t size = 0;
    if (!reader.field(item, "group", group, where) || !reader.field(item, "offset", offset, where) ||
        !reader.number(item, "size", kMaxAreaSize, size, where)) {
        return false;
    }
    std::vector<uint8_t> bytes;
    std::vector<ConstValueRef> list;
    std::string hex;
    if (!reader.list(item, "bytes", list, where) || !reader.text(item, "hex", hex, where)) return false;
    for (ConstValueRef byte : list) {
        // The range is checked on the 64-bit number, before the cast to one byte could turn 256
        // into 0.
        if ((byte.type() != ValueType::Int && byte.type() != ValueType::Int64) || byte.get_int64() < 0 ||
            byte.get_int64() > 255) {
            reader.error = "memory: 'bytes' must hold numbers from 0 to 255";
            return false;
        }
        bytes.push_back(static_cast<uint8_t>(byte.get_int64()));
    }
    // Each byte takes two digits, and the even length also keeps hex[i + 1] inside the text below.
    if (hex.size() % 2 != 0) {
        reader.error = "memory: 'hex' must hold pairs of hexadecimal digits";
        return false;
    }
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        char const pair[3] = {hex[i], hex[i + 1], 0};
        char* end = nullptr;
        unsigned long const byte = std::strtoul(pair, &end, 16);
        // strtoul stops at the first character it cannot use, so "1g" ends after one character and
        // is refused. "0a1f" gives the bytes 10 and 31.
        if (end != pair + 2) {
            reader.error = "memory: 'hex' must hold pairs of hexadecimal digits";
            return false;
        }
        bytes.push_back(static_cast<uint8_t>(byte));
    }
    // Summed in 64 bits, so an offset near the top of the 32-bit range cannot wrap to a small end.
    // Offset 4 with size 16 and two data bytes ends at 20, and the bytes without data are reserved
    // as well.
    uint64_t const end = static_cast<uint64_t>(offset) + std::max<uint64_t>(size, bytes.size());
    if (end > kMaxAreaSize) {
        reader.error = "memory: an area may hold 64 MiB at most";
        return false;
    }
    // Creates the area at the first mention of its group. Further entries for the same group share
    // it, and later data overwrite earlier data where they overlap.
    std::vector<uint8_t>& area = runtime.memory[group];
    if (!reader.grow(area, end)) return false;
    // Must follow grow(), which makes room up to the end and may move the buffer.
    std::copy(bytes.begin(), bytes.end(), area.begin() + offset);
    return true;
}

// Resolves each symbol's type and gives it its place in memory. Initial values are not written
// yet; they are handed back with the index of their symbol, which stays right while the vector of
// symbols grows.
bool place_symbols(Reader& reader, std::vector<ConstValueRef> const& items, Runtime& runtime,
                   std::vector<std::pair<std::size_t, ConstValueRef>>& values) {
    for (ConstValueRef item : items) {
        Symbol symbol;
        if (!reader.text(item, "name", symbol.name, "symbol") ||
            !reader.text(item, "type", symbol.type_text, "symbol") ||
            !reader.text(item, "comment", symbol.comment, "symbol") ||
            !reader.attributes(item, symbol.attributes, "symbol") ||
            !reader.field(item, "flags", symbol.flags, "symbol")) {
            return false;
        }
        if (symbol.name.empty() || symbol.type_text.empty()) {
            reader.error = "symbol: every symbol needs a 'name' and a 'type'";
            return false;
        }
        std::string type_error;
        // Needs the types of the runtime to be declared already, which read_runtime does first.
        symbol.type = runtime.types.resolve(symbol.type_text, type_error);
        if (!symbol.type) {
            reader.error = "symbol '" + symbol.name + "': " + type_error;
            return false;
        }
        // "group" decides whether a symbol has a fixed place. An "offset" without it is replaced
        // by the computed one below.
        bool const placed = reader.member(item, "group").bound();
        symbol.group = kSymbolGroup;
        if (!reader.field(item, "group", symbol.group, "symbol") ||
            !reader.field(item, "offset", symbol.offset, "symbol")) {
            return false;
        }
        std::vector<uint8_t>& area = runtime.memory[symbol.group];
        if (!placed) {
            // At least 1, since the rounding below divides by it.
            uint64_t const alignment = std::max<uint32_t>(symbol.type->alignment, 1);
            // The next multiple of the alignment at or behind the end of the area: 13 bytes in use
            // and an alignment of 4 give (13 + 3) / 4 * 4 = 16. Symbols without a place thus
            // follow everything the area holds so far, in the order of the description.
            symbol.offset = static_cast<uint32_t>((area.size() + alignment - 1) / alignment * alignment);
        }
        uint64_t const end = static_cast<uint64_t>(symbol.offset) + symbol.type->size;
        if (end > kMaxAreaSize) {
            reader.error = "symbol '" + symbol.name + "': an area may hold 64 MiB at most";
            return false;
        }
        // Does not clear anything, so a symbol placed inside memory described earlier starts with
        // the bytes that are there.
        if (!reader.grow(area, end)) return false;
        for (Symbol const& other : runtime.symbols) {
            // Names that differ only in case count as the same symbol.
            if (equal_ignoring_case(other.name, symbol.name)) {
                reader.error = "symbol '" + symbol.name + "' is described twice";
                return false;
            }
        }
        if (ConstValueRef const value = reader.member(item, "value"); value.bound()) {
            // The size before the push_back below is the index this symbol is about to get.
            values.emplace_back(runtime.symbols.size(), value);
        }
        runtime.symbols.push_back(std::move(symbol));
    }
    return true;
}

// Adds the symbol in the same steps as a described one: declare its type, find a place, append it,
// then set the members by name. The texts and numbers come from fields of the runtime, which must
// have been read before.
void add_application_symbol(Runtime& runtime) {
    TypeDeclaration type;
    type.name = kApplicationType;
    type.kind = "struct";
    for (auto const& [name, text] : {std::pair{"OnlineChangeCnt", "UDINT"}, std::pair{"ProjectName", "STRING(62)"},
                                     std::pair{"AppName", "STRING(62)"}, std::pair{"AppTimestamp", "DATE_AND_TIME"}}) {
        Member member;
        member.name = name;
        member.type_text = text;
        type.members.push_back(member);
        // No offsets are given, so the layout of the type decides where the members lie.
        type.member_offset_given.push_back(false);
    }
    std::string ignored;
    // If the declaration is refused, the runtime goes on without this symbol and its load does not
    // fail.
    if (!runtime.types.declare(type, ignored)) return;
    Symbol symbol;
    symbol.name = kApplicationSymbol;
    symbol.type_text = kApplicationType;
    symbol.type = runtime.types.resolve(kApplicationType, ignored);
    symbol.group = kSymbolGroup;
    std::vector<uint8_t>& area = runtime.memory[kSymbolGroup];
    // Rounds up to a multiple of 8: an area of 13 bytes puts the symbol at 20 / 8 * 8 = 16.
    symbol.offset = static_cast<uint32_t>((area.size() + 7) / 8 * 8);
    area.resize(symbol.offset + symbol.type->size, 0);
    runtime.symbols.push_back(symbol);
    // The members are written through paths such as "Velmar_SystemInfoVarList._Appinfo.AppName",
    // so set_value does the encoding for each member's type.
    std::string const prefix = std::string(kApplicationSymbol) + ".";
    runtime.set_value(prefix + "OnlineChangeCnt", Value(static_cast<long long>(runtime.online_change_counter)),
                      ignored);
    runtime.set_value(prefix + "ProjectName", Value(std::string_view(runtime.project_name)), ignored);
    runtime.set_value(prefix + "AppName", Value(std::string_view(runtime.application_name)), ignored);
    runtime.set_value(prefix + "AppTimestamp", Value(static_cast<long long>(runtime.compiled_at)), ignored);
}

// Builds one runtime, or returns null with the reason in the reader's error. The order counts:
// memory first, so that symbols without a place go behind it; then types, which symbols refer to;
// then symbols, and their values at the end.
std::unique_ptr<Runtime> read_runtime(Reader& reader, ConstValueRef item) {
    char const* const where = "runtime";
    auto runtime = std::make_unique<Runtime>();
    std::string compiled_at;
    ConstValueRef const compiled = reader.member(item, "compiled_at");
    if (!reader.field(item, "port", runtime->port, where) ||
        !reader.field(item, "pyx_state", runtime->pyx_state, where) ||
        !reader.field(item, "device_state", runtime->device_state, where) ||
        !reader.field(item, "symbol_version", runtime->symbol_version, where) ||
        !reader.field(item, "code_page", runtime->code_page, where) ||
        !reader.field(item, "online_change_counter", runtime->online_change_counter, where) ||
        !reader.field(item, "max_handles", runtime->max_handles, where) ||
        !reader.field(item, "min_upload_chunk_kb", runtime->min_upload_chunk_kb, where) ||
        !reader.text(item, "project_name", runtime->project_name, where) ||
        !reader.text(item, "application_name", runtime->application_name, where) ||
        !reader.flag(item, "application_info", runtime->application_info, where) ||
        !reader.flag(item, "extended_handle_writes", runtime->extended_handle_writes, where)) {
        return nullptr;
    }
    if (runtime->port == 0) {
        reader.error = "runtime: every runtime needs a 'port'";
        return nullptr;
    }
    // The numbers of Windows-1252 and UTF-8.
    if (runtime->code_page != 1252 && runtime->code_page != 65001) {
        reader.error = "runtime: 'code_page' must be 1252 or 65001";
        return nullptr;
    }
    // Any text is read as a date here, so a number written as text, which other number members
    // accept, is refused. A JSON number goes to the branch below and is taken over as it is.
    if (compiled.bound() && compiled.type() == ValueType::String) {
        int64_t nanoseconds = 0;
        if (!OrvixSrv::Time::parse_iso8601(compiled.get_string(), nanoseconds) || nanoseconds < 0) {
            reader.error = "runtime: 'compiled_at' must be an ISO 8601 date-time";
            return nullptr;
        }
        // From nanoseconds to whole seconds, dropping the fraction: 1500000000 becomes 1.
        runtime->compiled_at = static_cast<uint32_t>(nanoseconds / 1000000000);
    } else if (!reader.field(item, "compiled_at", runtime->compiled_at, where)) {
        return nullptr;
    }
    std::vector<ConstValueRef> memory;
    std::vector<ConstValueRef> types;
    std::vector<ConstValueRef> symbols;
    if (!reader.list(item, "memory", memory, where) || !reader.list(item, "types", types, where) ||
        !reader.list(item, "symbols", symbols, where)) {
        return nullptr;
    }
    for (ConstValueRef entry : memory) {
        if (!read_memory(reader, entry, *runtime)) return nullptr;
    }
    for (ConstValueRef entry : types) {
        TypeDeclaration declaration;
        if (!read_type(reader, entry, declaration)) return nullptr;
        // Declaring writes its reason straight into the reader's error, so there is nothing to
        // copy on failure.
        if (!runtime->types.declare(std::move(declaration), reader.error)) return nullptr;
    }
    // Every declared type is laid out now, so that a broken one is found even when no symbol uses it.
    for (TypeDeclaration const& declaration : runtime->types.declarations()) {
        std::string type_error;
        if (!runtime->types.resolve(declaration.name, type_error)) {
            reader.error = type_error;
            return nullptr;
        }
    }
    // Filled by place_symbols with pairs of symbol index and value, and applied after all symbols
    // have their place.
    std::vector<std::pair<std::size_t, ConstValueRef>> values;
    if (!place_symbols(reader, symbols, *runtime, values)) return nullptr;
    // Comes after the described symbols, so it is appended behind them and the indices in values
    // still fit.
    if (runtime->application_info) add_application_symbol(*runtime);
    // Values last: a pointer may point at a symbol described after it.
    for (auto const& [index, value] : values) {
        std::string value_error;
        // The first value that cannot be set ends the load of the whole description.
        if (!runtime->set_value(runtime->symbols[index].name, value, value_error)) {
            reader.error = "symbol '" + runtime->symbols[index].name + "': " + value_error;
            return nullptr;
        }
    }
    return runtime;
}

// Fills everything but the net id, which the caller sets, since the local device gets it from
// another member than the others.
bool read_device(Reader& reader, ConstValueRef item, Device& device) {
    char const* const where = "device";
    std::string version;
    if (!reader.text(item, "name", device.name, where) || !reader.text(item, "version", version, where) ||
        !reader.field(item, "build", device.build, where) ||
        !reader.field(item, "system_service_state", device.system_service_state, where) ||
        !reader.field(item, "user_mode", device.user_mode, where)) {
        return false;
    }
    if (!version.empty()) {
        unsigned major = 0;
        unsigned minor = 0;
        char rest = 0;
        // The %c catches anything behind the second number, so exactly 2 conversions are right:
        // "3.1" gives 2, "3" gives 1 and "3.1x" gives 3. Both numbers must fit one byte each.
        if (std::sscanf(version.c_str(), "%u.%u%c", &major, &minor, &rest) != 2 || major > 255 || minor > 255) {
            reader.error = "device '" + device.name + "': 'version' must be two numbers joined by '.'";
            return false;
        }
        device.version = static_cast<uint8_t>(major);
        device.revision = static_cast<uint8_t>(minor);
    }
    std::vector<ConstValueRef> runtimes;
    std::vector<ConstValueRef> ports;
    if (!reader.list(item, "runtimes", runtimes, where) || !reader.list(item, "ports", ports, where)) return false;
    for (ConstValueRef entry : runtimes) {
        std::unique_ptr<Runtime> runtime = read_runtime(reader, entry);
        if (!runtime) {
            // Puts the device in front of the inner message, so the text names the path to the
            // fault from outside in.
            reader.error = "device '" + device.name + "': " + reader.error;
            return false;
        }
        // A runtime is looked up by its port, so a second one on the same port could not be told
        // from the first.
        if (device.runtime(runtime->port) != nullptr) {
            reader.error = "device '" + device.name + "': two runtimes on port " + std::to_string(runtime->port);
            return false;
        }
        device.runtimes.push_back(std::move(runtime));
    }
    for (ConstValueRef entry : ports) {
        RouterPort port;
        if (!reader.field(entry, "port", port.port, "port") || !reader.text(entry, "name", port.name, "port"))
            return false;
        device.ports.push_back(std::move(port));
    }
    // Without "ports" each runtime gets an entry of its own, such as port 851 with the name
    // "Runtime 851". An empty list counts as given, and the device then lists no ports.
    if (!reader.member(item, "ports").bound()) {
        for (std::unique_ptr<Runtime> const& runtime : device.runtimes) {
            device.ports.push_back({runtime->port, "Runtime " + std::to_string(runtime->port)});
        }
    }
    return true;
}

}  // namespace

// Accepts exactly six decimal numbers from 0 to 255 joined by dots, without spaces or signs;
// anything else gives nullopt.
std::optional<NetId> parse_net_id(std::string_view text) {
    NetId net_id{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        // The last number takes all the remaining text, so a seventh one is caught by the digit
        // check: in "1.2.3.4.5.6.7" the last part is "6.7". With too few numbers no dot is found
        // and the text is refused.
        std::size_t const end = i == 5 ? text.size() : text.find('.', at);
        // Refuses empty parts, as in "1..2", and more than three digits, which keeps value at 999
        // at most before its range is checked.
        if (end == std::string_view::npos || end == at || end - at > 3) return std::nullopt;
        unsigned value = 0;
        for (char c : text.substr(at, end - at)) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) return std::nullopt;
        net_id[i] = static_cast<uint8_t>(value);
        at = end + 1;
    }
    return net_id;
}

// Writes the form that parse_net_id reads back.
std::string net_id_text(NetId const& net_id) {
    std::string text;
    for (std::size_t i = 0; i < 6; ++i) {
        if (i > 0) text += '.';
        text += std::to_string(net_id[i]);
    }
    return text;
}

// Builds a complete world or returns null with the reason in error; a half-read world is dropped
// on the way out.
std::unique_ptr<World> load_world(ConstValueRef description, std::string& error) {
    Reader reader{error};
    if (description.type() != ValueType::Map && description.type() != ValueType::Struct) {
        error = "the description must be a JSON object";
        return nullptr;
    }
    auto world = std::make_unique<World>();
    // Checked apart from net_id() so that a missing id gets its own message and not the one about
    // its form.
    if (!reader.member(description, "local_net_id").bound()) {
        error = "description: 'local_net_id' is missing";
        return nullptr;
    }
    if (!reader.net_id(description, "local_net_id", world->local_net_id, "description")) return nullptr;
    // The local device exists even when the description has no "local", and it is the first in the
    // list. A search through the devices in order therefore starts with it.
    auto local = std::make_unique<Device>();
    local->name = "Local";
    local->net_id = world->local_net_id;
    if (ConstValueRef const given = reader.member(description, "local"); given.bound()) {
        if (!read_device(reader, given, *local)) return nullptr;
    }
    world->devices.push_back(std::move(local));
    std::vector<ConstValueRef> routes;
    std::vector<ConstValueRef> devices;
    if (!reader.list(description, "routes", routes, "description") ||
        !reader.list(description, "devices", devices, "description")) {
        return nullptr;
    }
    // Routes are not compared with the devices, so a route may lead to a net id at which no device
    // is described.
    for (ConstValueRef entry : routes) {
        Route route;
        if (!reader.text(entry, "name", route.name, "route") ||
            !reader.net_id(entry, "net_id", route.net_id, "route")) {
            return nullptr;
        }
        world->routes.push_back(std::move(route));
    }
    for (ConstValueRef entry : devices) {
        auto device = std::make_unique<Device>();
        // The net id is read here first because read_device leaves it alone.
        if (!reader.net_id(entry, "net_id", device->net_id, "device") || !read_device(reader, entry, *device)) {
            return nullptr;
        }
        // Both ids stand for the local device that is already in the list, so a further device
        // must not claim either.
        if (device->net_id == world->local_net_id || device->net_id == kLoopbackNetId) {
            error = "device '" + device->name + "': the local system is described under 'local'";
            return nullptr;
        }
        // Asked before the device is added, since the lookup would otherwise find the device
        // itself.
        if (world->device(device->net_id) != nullptr) {
            error = "device '" + device->name + "': two devices at " + net_id_text(device->net_id);
            return nullptr;
        }
        world->devices.push_back(std::move(device));
    }
    return world;
}

}  // namespace PyxSim
