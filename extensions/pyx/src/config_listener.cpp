/*
 * Reads the device configuration through the host, hands the extension-wide settings to the
 * extension state and turns runtime entries into settings records. setup has to come first, since
 * it supplies the host, state, schema cache and logger that the other methods work with. When a
 * user symbol changes, its entry goes to the runtime's manager, then the schema cache is
 * refreshed, and last the symbol is mapped by server commands. The questions about runtimes share
 * one parser, which also loads the blobs of a VMC file.
 */
#include "config_listener.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include "device_addresses.h"
#include "path_text.h"
#include "pyx_ports.h"

namespace OrvixPyx {

using OrvixSrv::ConstValueRef;
using OrvixSrv::Context;
using OrvixSrv::ErrorValue;
using OrvixSrv::ResultPair;
using OrvixSrv::Value;
using OrvixSrv::ValueRef;
using OrvixSrv::ValueType;

namespace {

constexpr char kRuntimesKey[] = "RUNTIMES";
constexpr char kSymbolsKey[] = "SYMBOLS";
constexpr char kTimeoutKey[] = "TIMEOUT";
constexpr char kCheckTimeoutKey[] = "RUNTIME_STATE_CHECK_TIMEOUT";
constexpr char kCheckIntervalKey[] = "RUNTIME_STATE_CHECK_INTERVAL";
constexpr char kIgnoredAttributesKey[] = "IGNORED_PLC_ATTRIBUTES";
constexpr char kVisiblePortsKey[] = "VISIBLE_RUNTIME_PORTS";
constexpr char kResponseSizeLimitKey[] = "RESPONSE_SIZE_LIMIT";
constexpr char kSumRequestLimitKey[] = "SUM_REQUEST_LIMIT";
constexpr char kNewHandlesLimitKey[] = "NEW_HANDLES_PER_SUM_REQUEST_LIMIT";
constexpr char kReadBeforeWriteKey[] = "ENABLE_READ_BEFORE_WRITE";
constexpr char kNetIdKey[] = "NETID";
constexpr char kPortKey[] = "PORT";
constexpr char kEnabledKey[] = "ENABLED";
constexpr char kWhitelistingKey[] = "USE_WHITELISTING";
constexpr char kReadOnlyKey[] = "READ_ONLY";
constexpr char kVmcKey[] = "VMC";
constexpr char kUseVmcKey[] = "USE_VMC";
constexpr char kVmcFileKey[] = "DATA_SYMBOLUPANDDOWNLOAD";
constexpr char kIndexGroupKey[] = "INDEXGROUP";
constexpr char kIndexOffsetKey[] = "INDEXOFFSET";
constexpr char kTypeNameKey[] = "TYPENAME";
constexpr char kRenamedSymbolUnknown[] = "The user symbol that is renamed is not known by the extension.";
// The server's own commands of the automatic mapping.
constexpr char kServerSymbolsPath[] = "OrvixSrv.Config::SYMBOLS";
constexpr char kDomainMember[] = "DOMAIN";
constexpr char kAddSymbolCommand[] = "AddSymbol";
// These are bits that can be combined: adding a server symbol sends 1 | 2 = 3, the lookup before
// it only 2.
constexpr uint32_t kOptionSendWriteValue = 1;
constexpr uint32_t kOptionSendErrorMessage = 2;

bool is_object(ConstValueRef value) { return value.type() == ValueType::Map || value.type() == ValueType::Struct; }

// The isset test comes first, so a flag the entry lacks counts as off without its value being
// asked for.
bool set_and_true(ConstValueRef value) { return value.isset() && value.get_bool(); }

// A time span as the configuration holds it: a Timespan, or the ISO 8601 text of one.
OrvixSrv::Timespan timespan_of(Value value) {
    if (value.type() != ValueType::Timespan) value.convert(ValueType::Timespan);
    return value.get_timespan();
}

std::unordered_set<std::string> string_set_from_value(ConstValueRef value) {
    // A value that is no vector gives an empty set. store_setting passes that on, so a list that
    // is no longer configured replaces the stored one with nothing instead of leaving the old
    // names in force.
    std::unordered_set<std::string> names;
    if (value.type() != ValueType::Vector) return names;
    for (ConstValueRef const element : value.get_vector()) names.insert(element.get_string());
    return names;
}

std::unordered_set<uint16_t> port_set_from_value(ConstValueRef value) {
    std::unordered_set<uint16_t> ports;
    if (value.type() != ValueType::Vector) return ports;
    for (ConstValueRef const element : value.get_vector()) ports.insert(static_cast<uint16_t>(element.get_uint32()));
    return ports;
}

// An index group or offset: an integer of 0 to 4294967295. Anything else is no number here, so a negative or
// larger value is refused instead of wrapping to 32 bits.
std::optional<uint32_t> index_number(ConstValueRef value) {
    constexpr uint64_t kLargest = std::numeric_limits<uint32_t>::max();
    switch (value.type()) {
    case ValueType::UInt32: return value.get_uint32();
    case ValueType::Int:
    case ValueType::Int64: {
        int64_t const number = value.get_int64();
        // The bounds are tested on the 64-bit number, before it is narrowed. After the cast it
        // would be too late: 4294967296 would have become 0 and looked like a valid index.
        if (number < 0 || static_cast<uint64_t>(number) > kLargest) return std::nullopt;
        return static_cast<uint32_t>(number);
    }
    case ValueType::UInt64: {
        uint64_t const number = value.get_uint64();
        if (number > kLargest) return std::nullopt;
        return static_cast<uint32_t>(number);
    }
    default: return std::nullopt;
    }
}

struct UserSymbolEntry {
    std::string type_text;
    uint32_t index_group = 0;
    uint32_t index_offset = 0;
};

// A user-symbol entry of the configuration; none when it lacks a member or holds one of another kind.
std::optional<UserSymbolEntry> user_symbol_entry(ConstValueRef entry) {
    if (!is_object(entry)) return std::nullopt;
    std::optional<uint32_t> const group = index_number(entry[kIndexGroupKey]);
    std::optional<uint32_t> const offset = index_number(entry[kIndexOffsetKey]);
    ConstValueRef const type = entry[kTypeNameKey];
    // Zero is a valid group and offset, so the optionals are tested for presence and not for their
    // number.
    if (!group || !offset || type.type() != ValueType::String) return std::nullopt;
    return UserSymbolEntry{type.get_string(), *group, *offset};
}

// RUNTIMES::PLC1::SYMBOLS::Speed has four elements, with the runtime at 1 and the symbol at 3; the
// handlers below read these indices only after this test. A path that ends at SYMBOLS, or one that
// goes on below the symbol's name, does not match.
bool is_user_symbol_path(SplitPath const& path) {
    return path.element_count() == 4 && path.element(0) == kRuntimesKey && path.element(2) == kSymbolsKey;
}

// The code a command that `exec` ran came back with: its own result, else EXTENSION for a failure its
// extension reported.
ErrorValue command_code(OrvixSrv::Command const& command) {
    if (command.result() != ErrorValue::SUCCESS) return command.result();
    if (command.extension_result() != 0) return ErrorValue::EXTENSION;
    return ErrorValue::SUCCESS;
}

}  // namespace

void ConfigListener::setup(OrvixSrv::IOrvixSrvExtHost* host, Context const& context, ExtensionState* state,
                           DynamicSymbolsHelper* schema_cache, ILoggingAdapter* logger) {
    // The members are set before anything is read: without a state store_setting and
    // load_user_symbols return at once, and without a host read gives an empty value.
    context_ = context;
    host_ = host;
    state_ = state;
    schema_cache_ = schema_cache;
    logger_ = logger;
    for (char const* key : {kTimeoutKey, kCheckTimeoutKey, kCheckIntervalKey, kIgnoredAttributesKey, kVisiblePortsKey,
                            kResponseSizeLimitKey, kSumRequestLimitKey, kNewHandlesLimitKey}) {
        store_setting(context_, key);
    }
    // Symbols loaded here go to the managers only. Neither the schema cache is refreshed nor a
    // server symbol mapped, as both happen on a later change.
    for (std::string const& name : runtime_names()) load_user_symbols(name);
}

Value ConfigListener::read(Context const& context, std::string const& path) const {
    if (host_ == nullptr) return Value();
    return host_->get_config_value(context, path.c_str());
}

bool ConfigListener::read_before_write_enabled() const {
    return ConstValueRef(read(context_, kReadBeforeWriteKey)).get_bool();
}

// The value is read back from the host because on_change is given a path and no value. A key that
// is none of those below is read but stored nowhere.
void ConfigListener::store_setting(Context const& context, std::string const& key) {
    if (state_ == nullptr) return;
    Value const value = read(context, key);
    if (key == kTimeoutKey) {
        state_->set_timeout(timespan_of(value));
    } else if (key == kCheckTimeoutKey) {
        state_->set_runtime_state_check_timeout(timespan_of(value));
    } else if (key == kCheckIntervalKey) {
        state_->set_runtime_state_check_interval(timespan_of(value));
    } else if (key == kIgnoredAttributesKey) {
        state_->set_ignored_plc_attributes(string_set_from_value(value));
    } else if (key == kVisiblePortsKey) {
        state_->set_visible_runtime_ports(port_set_from_value(value));
    } else if (key == kResponseSizeLimitKey) {
        state_->set_response_size_limit(value.get_int32());
    } else if (key == kSumRequestLimitKey) {
        state_->set_sum_request_limit(value.get_int32());
    } else if (key == kNewHandlesLimitKey) {
        state_->set_new_handles_per_sum_request_limit(value.get_int32());
    }
}

// Entries that are malformed or that the manager refuses are passed over: the configuration pages show them,
// and a start must not fail for one of them.
void ConfigListener::load_user_symbols(std::string const& runtime_name) {
    if (state_ == nullptr) return;
    Value const symbols = read(context_, SplitPath(kRuntimesKey, runtime_name, kSymbolsKey).text());
    if (!is_object(symbols)) return;
    std::shared_ptr<UserSymbolManager> const manager = state_->user_symbol_manager(runtime_name);
    for (auto const& [name, entry] : ConstValueRef(symbols).get_object().entries()) {
        std::optional<UserSymbolEntry> const symbol = user_symbol_entry(entry);
        if (!symbol) continue;
        manager->add_symbol(std::string(name), symbol->type_text, symbol->index_group, symbol->index_offset);
    }
}

// Takes over an entry that was added or edited. A malformed entry, or one the manager refuses,
// ends with UNEXPECTED before the schema is refreshed or anything is mapped. Once the manager has
// the symbol the answer is success, whatever becomes of the mapping.
ResultPair ConfigListener::change_user_symbol(Context const& context, std::string const& runtime_name,
                                              std::string const& symbol_name, std::string const& path) {
    if (state_ == nullptr) return ResultPair(ErrorValue::UNEXPECTED);
    std::optional<UserSymbolEntry> const symbol = user_symbol_entry(read(context, path));
    if (!symbol || !state_->user_symbol_manager(runtime_name)
                        ->add_symbol(symbol_name, symbol->type_text, symbol->index_group, symbol->index_offset)) {
        return ResultPair(ErrorValue::UNEXPECTED);
    }
    refresh_runtime_schema(context, runtime_name);
    automap_user_symbol(context, runtime_name, symbol_name);
    return ResultPair();
}

// Carries a symbol over to its new name, which may lie below another runtime. The data come from
// the old manager and not from the configuration, so a symbol the old manager does not know cannot
// be moved and is answered with an error text.
ResultPair ConfigListener::move_user_symbol(Context const& context, SplitPath const& from, SplitPath const& to) {
    if (state_ == nullptr) return ResultPair(ErrorValue::UNEXPECTED);
    std::string const& old_runtime = from.element(1);
    std::string const& new_runtime = to.element(1);
    std::shared_ptr<UserSymbolManager> const old_manager = state_->user_symbol_manager(old_runtime);
    if (!old_manager->contains(from.element(3))) return ResultPair(ErrorValue::UNEXPECTED, kRenamedSymbolUnknown);
    // Despite its name the call gets only the old name; what is used of its result is the type
    // text, group and offset. They have to be taken before remove_symbol drops the entry.
    UserSymbol const symbol = old_manager->rename_symbol(from.element(3));
    old_manager->remove_symbol(from.element(3));
    bool const added = state_->user_symbol_manager(new_runtime)
                           ->add_symbol(to.element(3), symbol.type_text, symbol.index_group, symbol.index_offset);
    // The refresh is done even when the new manager refused the symbol, because the removal has
    // already changed the old runtime. Within one runtime a single refresh covers both the removal
    // and the addition.
    refresh_runtime_schema(context, old_runtime);
    if (new_runtime != old_runtime) refresh_runtime_schema(context, new_runtime);
    return added ? ResultPair() : ResultPair(ErrorValue::UNEXPECTED);
}

void ConfigListener::refresh_runtime_schema(Context const& context, std::string const& runtime_name) {
    if (schema_cache_ == nullptr) return;
    Value const entry = read(context, SplitPath(kRuntimesKey, runtime_name).text());
    // A runtime without an entry is not registered for it: its settings would have no name.
    if (ConstValueRef(entry).empty()) return;
    // The read-before-write switch is extension-wide but ends up as a flag of each runtime, so it
    // is read along with the entry.
    schema_cache_->apply_runtime_settings(parse_runtime_settings(runtime_name, entry, read_before_write_enabled()));
}

void ConfigListener::automap_user_symbol(Context const& context, std::string const& runtime_name,
                                         std::string const& symbol_name) {
    // The same text serves twice: as the MAPPING of the server symbol and, with dots, as its name.
    std::string const mapping_path = SplitPath(runtime_name, kUserSymbolsNode, symbol_name).text();
    ErrorValue const code = map_user_symbol(context, mapping_path);
    if (code == ErrorValue::SUCCESS || logger_ == nullptr) return;
    OrvixSrv::Message message = make_message(OrvixSrv::Severity::Error, "AUTOMAP_FAILED",
                                             {Value(mapping_path), Value(hex_code(static_cast<uint32_t>(code)))});
    logger_->log(message);
}

// Runs two commands: one reads the DOMAIN of the server symbol, the other adds the symbol when
// that read finds none. A server symbol that exists already is left as it is, so a changed user
// symbol does not overwrite its server entry. For PLC1::__Manual::Speed the name is
// PLC1.__Manual.Speed, while the mapping keeps the "::".
ErrorValue ConfigListener::map_user_symbol(Context const& context, std::string const& mapping_path) {
    if (host_ == nullptr) return ErrorValue::UNEXPECTED;
    std::string const symbol_name = SplitPath(mapping_path).dotted();

    // Is the server symbol there already? Its entry's DOMAIN reads as a text when it is.
    OrvixSrv::Command lookup(SplitPath(kServerSymbolsPath, symbol_name, kDomainMember).text().c_str());
    lookup.set_options(static_cast<OrvixSrv::CommandOption>(kOptionSendErrorMessage));
    // Each of the two commands runs on a fresh copy of the caller's context, not on one the other
    // has already been given.
    Context lookup_context = context;
    ErrorValue const looked_up = host_->exec(lookup_context, &lookup);
    // That the symbol does not exist can show in two places, as the result of exec or as the code
    // of the command, so INVALID_SUBSYMBOL is let through here and again below. Another failure
    // ends the attempt, because it does not tell whether the symbol is there.
    if (looked_up != ErrorValue::SUCCESS && looked_up != ErrorValue::INVALID_SUBSYMBOL) return looked_up;
    if (looked_up == ErrorValue::SUCCESS) {
        ErrorValue const code = command_code(lookup);
        if (code == ErrorValue::SUCCESS && std::as_const(lookup).read_value().type() == ValueType::String) {
            return ErrorValue::SUCCESS;
        }
        // What gets past this line leads to the add: INVALID_SUBSYMBOL, and also a successful read
        // whose value is no text.
        if (code != ErrorValue::SUCCESS && code != ErrorValue::INVALID_SUBSYMBOL) return code;
    }

    Value symbol;
    // The value has to be a map before get_object is called, so that there is an object to insert
    // the members into.
    symbol.set_type(ValueType::Map);
    OrvixSrv::ObjectView const members = ValueRef(symbol).get_object();
    // The symbol is created in the domain of the context that brought the change.
    members.insert(kDomainMember, Value(std::string_view(context.domain())));
    members.insert("AUTOMAP", Value(true));
    members.insert("NAME", Value(std::string_view(symbol_name)));
    members.insert("MAPPING", Value(std::string_view(mapping_path)));
    OrvixSrv::Command add(kAddSymbolCommand);
    add.set_options(static_cast<OrvixSrv::CommandOption>(kOptionSendWriteValue | kOptionSendErrorMessage));
    // The members view refers to this value and must not be used after the move.
    add.set_write_value(std::move(symbol));
    Context add_context = context;
    ErrorValue const added = host_->exec(add_context, &add);
    if (added != ErrorValue::SUCCESS) return added;
    // exec can succeed while the command itself failed, so the command's own code is the answer
    // here.
    return command_code(add);
}

// Builds the settings from defaults and changes only what the entry states. Except for an empty
// entry, the name is set first and the net id is parsed last, from the completed text. When the
// entry switches VMC data on, the call also reads a file, so parsing is not free of cost for
// callers that do it often.
RuntimeSettings ConfigListener::parse_runtime_settings(std::string const& name, ConstValueRef entry,
                                                       bool read_before_write) const {
    RuntimeSettings settings;
    if (entry.empty()) return settings;
    settings.name = name;

    std::string net_id = entry[kNetIdKey].get_string();
    // Three dots mean a plain IPv4 form: a.b.c.d becomes a.b.c.d.1.1, the six-part form of a net
    // id. A text with another number of dots is kept as configured.
    if (std::count(net_id.begin(), net_id.end(), '.') == 3) net_id += ".1.1";
    settings.net_id_text = net_id;
    settings.address.port = static_cast<uint16_t>(entry[kPortKey].get_int64());

    if (set_and_true(entry[kEnabledKey])) settings.flags |= RuntimeFlag::kEnabled;
    if (set_and_true(entry[kWhitelistingKey])) settings.flags |= RuntimeFlag::kUseWhitelisting;
    if (set_and_true(entry[kReadOnlyKey])) settings.flags |= RuntimeFlag::kReadOnly;

    ConstValueRef const vmc = entry[kVmcKey];
    if (is_object(vmc)) {
        ConstValueRef const use_vmc = vmc[kUseVmcKey];
        // Only a real Bool decides. With USE_VMC missing or of another type, the flag keeps the
        // value that default settings have, which is why the off case has to clear the bit
        // explicitly.
        if (use_vmc.type() == ValueType::Bool) {
            if (use_vmc.get_bool()) {
                settings.flags |= RuntimeFlag::kUseVmc;
            } else {
                settings.flags &= static_cast<uint8_t>(~RuntimeFlag::kUseVmc);
            }
        }
        ConstValueRef const file = vmc[kVmcFileKey];
        // The settings are asked and not the configured member, so that the default counts when
        // USE_VMC is absent. Without the flag the file is not opened, even if a path is
        // configured.
        if (settings.use_vmc() && file.type() == ValueType::String) {
            std::string const path = file.get_string();
            VmcData data = read_vmc_data(path);
            if (data.refusal) report_refused_vmc_data(name, path, *data.refusal);
            settings.upload_info_blob = std::move(data.upload_info);
            settings.symbol_blob = std::move(data.symbols);
            settings.datatype_blob = std::move(data.datatypes);
        }
    }

    // The flag is the negation of the switch: it is set when reading before writing is off.
    if (!read_before_write) settings.flags |= RuntimeFlag::kNoReadBeforeWrite;
    parse_qel_net_id(settings.net_id_text, settings.address);
    return settings;
}

// Entries are parsed again for each question about the runtimes, so the same refusal comes up
// repeatedly; the set of reported refusals keeps it from filling the log. A new path or a new
// reason is a new key and is reported again.
void ConfigListener::report_refused_vmc_data(std::string const& runtime_name, std::string const& path,
                                             std::string const& reason) const {
    {
        // The lock covers only the set and is released before the message is built and logged, so
        // a slow logger does not hold up other threads. The line feeds keep the three parts apart:
        // without them "ab" + "c" and "a" + "bc" would be one key.
        OrvixSrv::MutexLock lock(reported_mutex_);
        if (!reported_vmc_refusals_.insert(runtime_name + '\n' + path + '\n' + reason).second) return;
    }
    if (logger_ == nullptr) return;
    OrvixSrv::Message message =
        make_message(OrvixSrv::Severity::Error, "VMC_DATA_REFUSED", {Value(runtime_name), Value(path), Value(reason)});
    logger_->log(message);
}

// The switch is read once before the loop, so the runtimes of one answer agree on it. An empty
// entry is kept under its key too, although its settings carry no name.
ConfiguredRuntimes ConfigListener::configured_runtimes() const {
    ConfiguredRuntimes runtimes;
    Value const configured = read(context_, kRuntimesKey);
    if (!is_object(configured)) return runtimes;
    bool const read_before_write = read_before_write_enabled();
    for (auto const& [name, entry] : ConstValueRef(configured).get_object().entries()) {
        std::string const key(name);
        runtimes.insert_or_assign(key, parse_runtime_settings(key, entry, read_before_write));
    }
    return runtimes;
}

// Takes the keys alone and parses no entry, so unlike configured_runtimes it reads no VMC file.
std::vector<std::string> ConfigListener::runtime_names() const {
    std::vector<std::string> names;
    Value const configured = read(context_, kRuntimesKey);
    if (!is_object(configured)) return names;
    for (auto const& entry : ConstValueRef(configured).get_object().entries()) names.emplace_back(entry.first);
    return names;
}

FoundRuntime ConfigListener::find_runtime(std::string const& name) const {
    Value const entry = read(context_, SplitPath(kRuntimesKey, name).text());
    // This test has to stay ahead of get_or_add_runtime, which would otherwise register a runtime
    // for a name nobody configured.
    if (!entry.isset() || state_ == nullptr) return {};
    RuntimeSettings const settings = parse_runtime_settings(name, entry, read_before_write_enabled());
    RuntimeConfigPtr runtime = state_->get_or_add_runtime(name);
    // Differing settings are only reported to the caller, not applied to the runtime.
    bool const unchanged = runtime->settings() == settings;
    return {std::move(runtime), unchanged};
}

std::set<std::string> ConfigListener::enabled_runtime_net_ids() const {
    std::set<std::string> net_ids;
    // The local router is asked only while the last result is a failure; once it has succeeded,
    // the stored text is used again. The temporary port is needed for the refresh alone and goes
    // out of scope with this block.
    if (config_status_.result().failed()) {
        TemporaryPort const port = open_temporary_port();
        config_status_.refresh(port.port());
        if (config_status_.result().failed()) return net_ids;
    }
    std::string const local_text = config_status_.text();
    Value const configured = read(context_, kRuntimesKey);
    if (!is_object(configured)) return net_ids;
    for (auto const& entry : ConstValueRef(configured).get_object().entries()) {
        ConstValueRef const runtime = entry.second;
        // A runtime counts only with a net id held as text and with ENABLED set to true. Since the
        // answer is a set, two runtimes that share a net id and differ in the port give one
        // element.
        if (runtime[kNetIdKey].type() != ValueType::String || !set_and_true(runtime[kEnabledKey])) continue;
        add_route_net_id(net_ids, runtime[kNetIdKey].get_string(), local_text);
    }
    return net_ids;
}

ResultPair ConfigListener::before_change(Context const&, char const* path, OrvixSrv::ValueRef new_value, char const*) {
    SplitPath const split(path != nullptr ? path : "");
    if (!is_user_symbol_path(split)) return ResultPair();
    // Read only: indexing the writable value would add the members it looks for.
    ConstValueRef const value = new_value;
    std::string const& name = split.element(3);
    // A value that is no object is let through here, as there are no members to examine.
    if (!is_object(value)) return ResultPair();
    // A member of the wrong kind is the schema's to refuse; one left out takes its default (0, or no type name).
    ConstValueRef const type = value[kTypeNameKey];
    std::string const type_text = type.type() == ValueType::String ? type.get_string() : std::string();
    uint32_t const group = index_number(value[kIndexGroupKey]).value_or(0);
    // The manager judges the name, the type text and the group; the offset is not part of this
    // check. An empty answer means the entry is accepted, otherwise the text becomes the reason in
    // the error message.
    std::string const why = UserSymbolManager::refusal(name, type_text, group);
    if (why.empty()) return ResultPair();
    return ResultPair(ErrorValue::UNEXPECTED, "The user symbol '" + name + "' of the runtime '" + split.element(1) +
                                                  "' is refused: " + why + ".");
}

// Sorts a change by its path: a user symbol, one of the three time settings, or a setting that may
// have elements below it. Other paths are answered with success and no action. That includes
// ENABLE_READ_BEFORE_WRITE, which is read anew whenever it is needed and has no copy in the state
// to update.
ResultPair ConfigListener::on_change(Context const& context, char const* path, char const*) {
    SplitPath const split(path != nullptr ? path : "");
    std::size_t const count = split.element_count();
    if (is_user_symbol_path(split)) {
        return change_user_symbol(context, split.element(1), split.element(3), split.text());
    }
    std::string const& whole = split.text();
    // A time setting is a single value, so the whole path has to match.
    if (whole == kTimeoutKey || whole == kCheckTimeoutKey || whole == kCheckIntervalKey) {
        store_setting(context, whole);
        return ResultPair();
    }
    // An empty path has no first element, so it must leave before element(0) is asked for below.
    if (count == 0) return ResultPair();
    for (char const* key :
         {kIgnoredAttributesKey, kVisiblePortsKey, kResponseSizeLimitKey, kSumRequestLimitKey, kNewHandlesLimitKey}) {
        // Only the first element is compared, so a change at IGNORED_PLC_ATTRIBUTES::0 stores the
        // complete list again. The key is passed on rather than the path, because store_setting
        // compares whole keys.
        if (split.element(0) == key) {
            store_setting(context, key);
            break;
        }
    }
    return ResultPair();
}

ResultPair ConfigListener::on_delete(Context const& context, char const* path, ConstValueRef, char const*) {
    SplitPath const split(path != nullptr ? path : "");
    if (!is_user_symbol_path(split) || state_ == nullptr) return ResultPair();
    // The symbol leaves the manager before the schema cache is told, the same order as in a
    // change. The entry being deleted is not needed for this; both names come from the path.
    state_->user_symbol_manager(split.element(1))->remove_symbol(split.element(3));
    refresh_runtime_schema(context, split.element(1));
    return ResultPair();
}

ResultPair ConfigListener::on_rename(Context const& context, char const* old_path, char const* new_path, char const*) {
    SplitPath const from(old_path != nullptr ? old_path : "");
    SplitPath const to(new_path != nullptr ? new_path : "");
    // Both paths have to be user symbols, because move_user_symbol takes elements 1 and 3 of each.
    if (is_user_symbol_path(from) && is_user_symbol_path(to)) return move_user_symbol(context, from, to);
    bool const read_before_write = read_before_write_enabled();
    // What is left is the rename of a runtime itself, with two elements on both sides.
    // RUNTIMES::PLC1 to RUNTIMES::PLC2 passes; a path below a runtime or an unchanged name does
    // not.
    if (from.element_count() == 2 && to.element_count() == 2 && from.element(0) == kRuntimesKey &&
        to.element(0) == kRuntimesKey && from.element(1) != to.element(1)) {
        std::string const& name = to.element(1);
        // The entry is read under the new name, since the notification arrives after the
        // configuration has changed.
        Value const entry = read(context, SplitPath(kRuntimesKey, name).text());
        RuntimeSettings const settings = parse_runtime_settings(name, entry, read_before_write);
        if (schema_cache_ != nullptr) schema_cache_->apply_runtime_settings(settings);
    }
    return ResultPair();
}

}  // namespace OrvixPyx
