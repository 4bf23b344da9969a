/*
 * Keeps user-defined symbols, each a name bound to a type and a raw device address, and serves
 * their reads, writes and schemas. Commands first go through `partition_commands`, which splits
 * off those that name a user symbol, and the shortened names it yields are the ones
 * `process_commands` looks up. That method encodes all values, sends one sum write and then one
 * sum read, and gives each command its own part of the answers. One mutex guards the symbol map
 * and the type cache beside it.
 */
#include "user_symbol_manager.h"

#include <algorithm>
#include <vector>

#include "Helper/string_helper.h"
#include "Helper/url.h"
#include "device_addresses.h"
#include "device_states.h"
#include "extension_state.h"
#include "path_text.h"
#include "pyx/pyx_result_codes.h"
#include "pyx_connection.h"
#include "schema_values.h"
#include "value_reader.h"
#include "value_writer.h"

namespace OrvixPyx {

using OrvixSrv::Command;
using OrvixSrv::CommandTexts;
using OrvixSrv::ExtensionResult;
using OrvixSrv::ExtensionResultBuilder;
using OrvixSrv::Value;
using OrvixSrv::ValueRef;
using OrvixSrv::ValueType;

namespace UserSymbols {

// The device's own services: handles, symbol information, uploads and the sum requests. A raw address of a
// user symbol never reaches them.
bool is_service_index_group(uint32_t group) {
    return (group >= 0xF003 && group <= 0xF006) || group == 0xF008 || group == 0xF009 || group == 0xF00B ||
           group == 0xF00E || group == 0xF00F || group == 0xF018 || (group >= 0xF080 && group <= 0xF082);
}

void append_u32(std::vector<uint8_t>& bytes, uint32_t value) {
    // The position is taken before the resize and the pointer after it, because growing the vector
    // may move its storage.
    std::size_t const at = bytes.size();
    bytes.resize(at + 4);
    write_u32(bytes.data() + at, value);
}

// One command of a request as the three steps see it.
struct PendingCommand {
    Command* command = nullptr;
    std::string name;
    DatatypePtr type;
    // Stays false for a command refused in step 1. That command already has its result, has no
    // block in the read answer and is passed over in step 3.
    bool reads = false;
    // Set only once the value has been encoded and its header appended, so the number of entries
    // with this flag equals the write count.
    bool writes = false;
    // The first byte of its data block in the read answer.
    uint64_t data_offset = 0;
};

ExtensionResult symbol_failure(uint32_t code, char const* text, std::string const& name) {
    ExtensionResultBuilder builder(code);
    builder << text;
    builder.quoted(name);
    return builder.to_result();
}

// The value writer, the value reader and the schema builder are all given this path, so they refer
// to a symbol in the same way.
std::string symbol_path(std::string const& name) {
    std::string path = kUserSymbolsNode;
    append_dotted(path, name);
    return path;
}

}  // namespace UserSymbols

// Here rather than with the registry: only what serves user symbols needs to know how a manager is made.
std::shared_ptr<UserSymbolManager> ExtensionState::user_symbol_manager(std::string const& runtime_name) {
    // Held across both the search and the insertion, so two callers asking at once for the same
    // runtime get the same manager instead of each making one.
    OrvixSrv::MutexLock lock(user_symbol_managers_.mutex());
    if (std::shared_ptr<UserSymbolManager> found = user_symbol_managers_.find(runtime_name)) return found;
    return user_symbol_managers_.insert(runtime_name, std::make_shared<UserSymbolManager>(*this));
}

UserSymbolManager::UserSymbolManager(ExtensionState& state) : state_(state), common_types_(&state) {}

// Gives the reason as a clause for a longer message, or an empty string when the symbol is
// acceptable. The first rule broken is the one named. It uses nothing but its arguments, so it
// runs without the mutex.
std::string UserSymbolManager::refusal(std::string const& name, std::string const& type_text, uint32_t index_group) {
    if (name.empty()) return "its name is empty";
    // A name with a separator would be stored but not found again, since `contains_locked` turns
    // such names down.
    if (count_path_separators(name) != 0) return "its name holds one of '#', ',', '.' and '['";
    if (UserSymbols::is_service_index_group(index_group)) return "its index group belongs to a device service";
    if (type_text.empty()) return "it has no type name";
    // Compared in upper case, so the spelling of the type does not matter; the message still
    // quotes it as it was given.
    if (!CommonTypes::is_common_type(OrvixSrv::Strings::to_upper(type_text))) {
        return "the type name '" + type_text + "' is no known type";
    }
    return {};
}

bool UserSymbolManager::add_symbol(std::string const& name, std::string const& type_text, uint32_t index_group,
                                   uint32_t index_offset) {
    if (!refusal(name, type_text, index_group).empty()) return false;
    OrvixSrv::MutexLock const lock(mutex_);
    // The upper-case text is both registered and stored, because later lookups in the type cache
    // use the stored text unchanged.
    std::string const type = OrvixSrv::Strings::to_upper(type_text);
    // Registered before the symbol is stored, so a type that cannot be registered leaves the map
    // as it was. An existing symbol of the same name is replaced.
    if (!common_types_.register_type(type)) return false;
    symbols_.insert_or_assign(name, UserSymbol{name, type, index_group, index_offset});
    return true;
}

void UserSymbolManager::remove_symbol(std::string const& name) {
    OrvixSrv::MutexLock const lock(mutex_);
    symbols_.erase(name);
}

// Changes nothing: it returns a copy of the symbol stored under `name`, or a default-constructed
// one when there is none. The copy stays valid after the mutex is released.
UserSymbol UserSymbolManager::rename_symbol(std::string const& name) const {
    OrvixSrv::MutexLock const lock(mutex_);
    auto const found = symbols_.find(name);
    return found == symbols_.end() ? UserSymbol() : found->second;
}

// The caller must hold `mutex_`. A path that goes on below a symbol, such as "Speed.x", is refused
// by its separator before the map is searched.
bool UserSymbolManager::contains_locked(std::string const& name) const {
    return count_path_separators(name) == 0 && symbols_.count(name) != 0;
}

bool UserSymbolManager::contains(std::string const& name) const {
    OrvixSrv::MutexLock const lock(mutex_);
    return contains_locked(name);
}

bool UserSymbolManager::empty() const {
    OrvixSrv::MutexLock const lock(mutex_);
    return symbols_.empty();
}

// Cuts the node name and its dot from the front of a path, which leaves the bare name that serves
// as key in the map.
std::string UserSymbolManager::qualified_name(std::string const& path) const {
    return OrvixSrv::Strings::without_prefix(path, name_ + ".");
}

// User symbols leave with their shortened name, while the rest keep the path they came with, so
// whoever handles them sees it untouched. The mutex is released on return, so a symbol may be gone
// by the time its command is processed; `process_commands` answers that case itself.
CommandPartition UserSymbolManager::partition_commands(CommandTexts const& commands) const {
    OrvixSrv::MutexLock const lock(mutex_);
    CommandPartition partition;
    for (auto const& [command, path] : commands) {
        std::string name = qualified_name(path);
        if (symbols_.count(name) != 0) {
            partition.user_symbols.emplace(command, std::move(name));
        } else {
            partition.rest.emplace(command, path);
        }
    }
    return partition;
}

// The return value speaks for the request as a whole, while the fate of a single symbol is written
// into its command. The mutex is held from the first lookup to the last answer, device requests
// included, so symbols cannot change in between and adding or removing one has to wait.
ExtensionResult UserSymbolManager::process_commands(CommandTexts const& commands, RuntimeConfigPtr const& runtime,
                                                    int32_t port) {
    OrvixSrv::MutexLock const lock(mutex_);

    // Step 1: the read list and the write request.
    std::vector<UserSymbols::PendingCommand> pending;
    std::vector<uint8_t> read_list;
    // Headers and data are collected apart because the write request carries all headers first and
    // then all data, in the same order.
    std::vector<uint8_t> write_headers;
    std::vector<uint8_t> write_data;
    uint32_t read_count = 0;
    uint32_t write_count = 0;
    uint64_t read_length = 0;
    ValueWriter writer(false, runtime, &state_);
    for (auto const& [command, name] : commands) {
        UserSymbols::PendingCommand entry{command, name, nullptr};
        auto const symbol = symbols_.find(name);
        if (symbol == symbols_.end()) {
            ExtensionResultBuilder builder(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL);
            builder << "User symbol ";
            builder.quoted(name) << " is unknown";
            set_command_result(*command, builder.to_result());
            pending.push_back(std::move(entry));
            continue;
        }
        UserSymbol const& user_symbol = symbol->second;
        entry.type = common_types_.lookup_datatype(user_symbol.type_text);
        // Without a size there is nothing to ask the device for, and without an id the bytes could
        // not be interpreted.
        if (entry.type == nullptr || entry.type->size() == 0 || entry.type->data_type_id() == 0) {
            ExtensionResultBuilder builder(OrvixSrv::HMI_PYX_E_MISSING_SYMBOL_TYPE);
            builder << "No type information for datatype ";
            builder.quoted(user_symbol.type_text) << " for user symbol ";
            builder.quoted(name);
            set_command_result(*command, builder.to_result());
            pending.push_back(std::move(entry));
            continue;
        }
        uint32_t const size = entry.type->size();
        if (size > kMaxResponseSize) {
            set_command_result(*command, UserSymbols::symbol_failure(OrvixSrv::HMI_PYX_E_REQUEST_TOO_LARGE,
                                                                     "Too large to be read: user symbol ", name));
            pending.push_back(std::move(entry));
            continue;
        }
        entry.reads = true;
        // Offsets count from the end of the result codes. Symbols of 4, 2 and 8 bytes get the
        // offsets 0, 4 and 6 and a read length of 14.
        entry.data_offset = read_length;
        UserSymbols::append_u32(read_list, user_symbol.index_group);
        UserSymbols::append_u32(read_list, user_symbol.index_offset);
        UserSymbols::append_u32(read_list, size);
        read_length += size;
        ++read_count;

        // A command with a value to write has already been put on the read list, so it is answered
        // with what the device holds after the write.
        if (command->write_value().type() != ValueType::Null) {
            std::vector<uint8_t> bytes;
            ExtensionResult const encoded =
                writer.write_symbol_value(UserSymbols::symbol_path(name), entry.type, command->write_value(), bytes, 0,
                                          PlcAttributes(), 0, kGrowBuffer);
            // Nothing is appended for a value that cannot be encoded, which keeps headers, data
            // and write count in step for the others.
            if (encoded.failed()) {
                set_command_result(*command, encoded);
            } else {
                entry.writes = true;
                UserSymbols::append_u32(write_headers, user_symbol.index_group);
                UserSymbols::append_u32(write_headers, user_symbol.index_offset);
                UserSymbols::append_u32(write_headers, static_cast<uint32_t>(bytes.size()));
                write_data.insert(write_data.end(), bytes.begin(), bytes.end());
                ++write_count;
            }
        }
        pending.push_back(std::move(entry));
    }

    // Step 2: one sum write, then one sum read.
    uint64_t const answer_length = uint64_t{4} * read_count + read_length;
    PyxConnection connection(port, resolve_local_address(runtime->settings().address), state_.request_limits(), false,
                             runtime);
    ExtensionResult result;
    bool write_failed = false;
    PyxReply written;
    // The write goes first so that the read sees its effect. When the write request fails as a
    // whole, the read is not sent.
    if (write_count != 0) {
        write_headers.insert(write_headers.end(), write_data.begin(), write_data.end());
        written = connection.sum_write(write_count, write_headers);
        // Step 3 takes one four-byte code per write from this answer without checking the length
        // again, so a shorter answer has to fail here.
        if (written.result == 0 && written.data.size() < uint64_t{4} * write_count) {
            written.result = OrvixSrv::HMI_PYX_E_INVALID_DATA;
        }
        if (written.result != 0) {
            result = ExtensionResult(written.result);
            write_failed = true;
        }
    }
    PyxReply read;
    bool read_done = false;
    if (!write_failed && read_count != 0) {
        // The length is summed in 64 bits and checked before the cast, which would otherwise cut
        // it off. With the three symbols above it is 4 * 3 + 14 = 26 bytes.
        if (answer_length > 0xFFFFFFFFu) {
            result = ExtensionResult(OrvixSrv::HMI_PYX_E_REQUEST_TOO_LARGE);
        } else {
            read = connection.sum_read(read_count, read_list, static_cast<uint32_t>(answer_length));
            // An answer shorter than its layout would be read past its end.
            if (read.result == 0 && read.data.size() < answer_length) read.result = OrvixSrv::HMI_PYX_E_INVALID_DATA;
            if (read.result != 0) {
                result = ExtensionResult(read.result);
            } else {
                read_done = true;
            }
        }
    }

    // Step 3: every command its value or its own result.
    if (!read_done && result.failed()) {
        // The whole request failed: nothing was read, and no command may look answered.
        for (UserSymbols::PendingCommand const& entry : pending) {
            // Commands that already carry a failure from step 1 keep it, as it says more than the
            // failure of the request.
            if (!entry.reads || entry.command->extension_result() != 0) continue;
            entry.command->set_read_value(Value());
            char const* const text =
                entry.writes ? "PYX write request failed for user symbol " : "PYX read request failed for user symbol ";
            set_command_result(*entry.command, UserSymbols::symbol_failure(result.code, text, entry.name));
        }
        return result;
    }
    // Reached without a failure only when no command asked for a read, for instance because step 1
    // refused them all.
    if (!read_done) return result;
    ByteSpan const answer(read.data.data(), read.data.size());
    // The answer starts with one four-byte code per symbol: for three symbols the data begins at
    // 12, and their blocks lie at 12, 16 and 18.
    uint64_t const data_start = uint64_t{4} * read_count;
    ValueReader reader(&state_, runtime, data_start);
    uint32_t read_index = 0;
    uint32_t write_index = 0;
    for (UserSymbols::PendingCommand const& entry : pending) {
        if (!entry.reads) continue;
        // The index moves on for each command with a block, failed or not; skipping one without
        // advancing would shift the codes of those that follow.
        uint32_t const code = read_u32(read.data.data() + 4 * read_index++);
        if (code != 0) {
            entry.command->set_read_value(Value());
            set_command_result(*entry.command, UserSymbols::symbol_failure(
                                                   code, "PYX read request failed for user symbol ", entry.name));
        } else {
            // Set anew for every symbol, so the position does not depend on how far the previous
            // decoding got or on blocks passed over because of an error code.
            reader.reset(data_start + entry.data_offset);
            ExtensionResult const decoded =
                reader.read_checked(UserSymbols::symbol_path(entry.name), entry.type, answer,
                                    entry.command->read_value(), PlcAttributes(), 0, false);
            set_command_result(*entry.command, decoded);
        }
        if (entry.writes) {
            // Write codes have an index of their own. With a first command that only reads and a
            // second that also writes, the second uses read code 1 but write code 0.
            uint32_t const write_code = read_u32(written.data.data() + 4 * write_index++);
            if (write_code != 0) {
                set_command_result(
                    *entry.command,
                    UserSymbols::symbol_failure(write_code, "PYX write request failed for user symbol ", entry.name));
            }
        }
    }
    return result;
}

// Puts one object definition under "<runtime>.<name_>", with a property for each user symbol, and
// makes `target` refer to it. Without symbols the returned definitions are empty and `target` is
// not touched.
SchemaDefinitionsPtr UserSymbolManager::write_schemas(RuntimeConfigPtr const& runtime, ValueRef target) {
    using namespace SchemaValues;
    OrvixSrv::MutexLock const lock(mutex_);
    auto definitions = std::make_shared<SchemaDefinitions>();
    if (symbols_.empty()) return definitions;
    SchemaBuildContext context(state_, definitions);
    // The symbols' types live in the manager's own type cache, not in that of the runtime passed
    // in, so the context has to look there.
    context.set_type_source(common_types_.runtime());
    std::string const runtime_name = runtime->name();
    std::string const key = runtime_name + "." + name_;

    // This reference is used until the last symbol is added, while the context works on the same
    // definitions. Their container must therefore keep references valid when entries are inserted.
    Value& definition = definitions->try_emplace(key, object_value()).first->second;
    put_new(definition, "allowMapping", Value(false));
    put_new(definition, "type", Value("object"));
    put_new(definition, "properties", object_value());

    // A null target is made an object first, since properties are put into it next. The reference
    // ends up at properties, runtime name, properties, `name_`.
    if (target.type() == ValueType::Null) target.set(object_value());
    put_new(target, "properties", object_value());
    ValueRef properties = target["properties"];
    put_new(properties, runtime_name, object_value());
    ValueRef node = properties[runtime_name];
    put_new(node, "allowMapping", Value(false));
    put_new(node, "type", Value("object"));
    put_new(node, "properties", object_value());
    put_new(node["properties"], name_, ref_value(local_definition_ref(key)));

    std::map<std::string, UserSymbol> const symbols = symbols_;
    for (auto const& [name, symbol] : symbols) {
        // Each schema is built completely on its own and then moved into the definition under the
        // bare symbol name.
        Value schema = object_value();
        context.write_type_schema(runtime, UserSymbols::symbol_path(name), schema,
                                  common_types_.lookup_datatype(symbol.type_text), std::string(), PlcAttributes(),
                                  false, false, std::nullopt);
        definition["properties"].ensure_object().insert(name, std::move(schema));
    }
    return definitions;
}

}  // namespace OrvixPyx
