// The parts of the handle and information fetch that talk to no device: the request plan, the symbol entries
// and the answers that fill the symbol cache.

#include "symbol_handles.h"

#include <algorithm>

#include "base_types.h"
#include "code_page_text.h"
#include "datatype_cache.h"
#include "extension_state.h"
#include "path_text.h"
#include "pyx/pyx_result_codes.h"
#include "pyx_connection.h"
#include "symbol_cache.h"
#include "symbol_resolution.h"

namespace OrvixPyx {

using OrvixSrv::ExtensionResult;
using OrvixSrv::ExtensionResultBuilder;

namespace {

constexpr uint32_t kHandleReadLength = 4;
constexpr uint16_t kEntryHasSkippedBlock = 0x0008;
constexpr uint16_t kEntryHasAttributes = 0x1000;
// The last fixed field is the comment length at offset 28, two bytes long, so the texts start at
// 30.
constexpr std::size_t kEntryFixedPart = 30;

// Assembles the word with the least significant byte first: 2A 01 00 00 gives 298. Nothing is
// checked here, so the caller must make sure that four bytes exist at `at`.
uint32_t entry_word(std::span<uint8_t const> bytes, std::size_t at) {
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

uint16_t entry_half(std::span<uint8_t const> bytes, std::size_t at) {
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// Writes the least significant byte first, the order in which entry_word reads.
void append_request_word(std::vector<uint8_t>& bytes, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}

// Codes that mean there is no symbol information for the name. The response parser doesn't count
// them as a failed entry, because the handle that was asked for alongside may still be valid.
bool not_found_like(uint32_t code) {
    return code == OrvixSrv::PYXERR_DEVICE_SRVNOTSUPP || code == OrvixSrv::PYXERR_DEVICE_INCOMPATIBLE ||
           code == OrvixSrv::PYXERR_DEVICE_SYMBOLNOTFOUND;
}

// A text of `length` bytes and its zero at the cursor, when both lie inside the entry.
bool take_text(std::span<uint8_t const> bytes, std::size_t& cursor, std::size_t length, std::string& out) {
    // The first test keeps the subtraction from wrapping. A text of 3 needs 4 bytes left because
    // of its zero, which is stepped over without being compared.
    if (cursor > bytes.size() || bytes.size() - cursor < length + 1) return false;
    out.assign(reinterpret_cast<char const*>(bytes.data() + cursor), length);
    cursor += length + 1;
    return true;
}

// The path without its last '.' or '#' element.
std::string parent_of(std::string const& path) {
    std::size_t const last = path.find_last_of(".#");
    return last == std::string::npos ? std::string() : path.substr(0, last);
}

// Cached records are shared and immutable, so changes are made on a copy and stored afterwards.
// Asking for an absent key adds an empty record, which also raises the cache's revision.
SymbolInfo record_copy(SymbolMap& symbols, std::string const& key, bool lock) {
    SymbolInfoPtr const cached = symbols.try_emplace_maybe_locked(key, false, lock);
    return cached != nullptr ? *cached : SymbolInfo{};
}

void store_record(SymbolMap& symbols, std::string const& key, SymbolInfo record, bool lock) {
    symbols.insert_maybe_locked(key, std::make_shared<SymbolInfo const>(std::move(record)), lock);
}

ExtensionResult invalid_entry(std::string const& path) {
    return (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_INVALID_DATA, path)
            << "PYXIGRP_SYM_INFOBYNAMEEX returned a malformed symbol entry")
        .to_result();
}

// Keeps the text after the last separator, with its trailing dereference marks, and stores the
// length of the name without them. "MAIN.fb#Run" gives "Run" and 3. The length is capped because
// its field has 16 bits. A path without a separator is used whole, since npos + 1 is 0.
void set_method_text(SymbolInfo& record, std::string const& path) {
    std::size_t const last = path.find_last_of(".#");
    record.method_text = path.substr(last + 1);
    std::size_t const marks = count_trailing_dereferences(path);
    std::size_t const length = record.method_text.size() >= marks ? record.method_text.size() - marks : 0;
    record.method_name_length = static_cast<uint16_t>(std::min<std::size_t>(length, 0xFFFF));
}

}  // namespace

// Reads the fixed fields, then name, type and comment, each followed by a zero, then the optional
// blocks the flags announce. Text lengths of 4, 3 and 0 need 30 + 5 + 4 + 1 = 40 bytes. If any
// part doesn't fit, the whole entry is refused, so a caller never sees a partly filled one. The
// texts stay in the device's code page, and whoever stores them converts them.
std::optional<SymbolInfoEntry> parse_symbol_entry(std::span<uint8_t const> bytes) {
    if (bytes.size() < kEntryFixedPart) return std::nullopt;
    SymbolInfoEntry entry;
    entry.length = entry_word(bytes, 0);
    entry.size = entry_word(bytes, 12);
    entry.data_type_id = entry_word(bytes, 16);
    entry.flags = entry_half(bytes, 20);
    std::size_t const name_length = entry_half(bytes, 24);
    std::size_t const type_length = entry_half(bytes, 26);
    std::size_t const comment_length = entry_half(bytes, 28);
    std::size_t cursor = kEntryFixedPart;
    if (!take_text(bytes, cursor, name_length, entry.name) || !take_text(bytes, cursor, type_length, entry.type) ||
        !take_text(bytes, cursor, comment_length, entry.comment)) {
        return std::nullopt;
    }
    // The content of this block is not used, but it must be stepped over, or the attribute count
    // would be read from inside it. The cursor never passes the end after take_text, so the
    // subtraction can't wrap.
    if ((entry.flags & kEntryHasSkippedBlock) != 0) {
        if (bytes.size() - cursor < 16) return std::nullopt;
        cursor += 16;
    }
    // A 16-bit count, then for each attribute two length bytes followed by both texts. Lengths of
    // 3 and 1 take 2 + 4 + 2 = 8 bytes.
    if ((entry.flags & kEntryHasAttributes) != 0) {
        if (bytes.size() - cursor < 2) return std::nullopt;
        uint16_t const count = entry_half(bytes, cursor);
        cursor += 2;
        for (uint16_t i = 0; i < count; ++i) {
            if (bytes.size() - cursor < 2) return std::nullopt;
            std::size_t const a = bytes[cursor];
            std::size_t const v = bytes[cursor + 1];
            cursor += 2;
            std::pair<std::string, std::string> attribute;
            if (!take_text(bytes, cursor, a, attribute.first) || !take_text(bytes, cursor, v, attribute.second)) {
                return std::nullopt;
            }
            entry.attributes.push_back(std::move(attribute));
        }
    }
    return entry;
}

// Plans two sub-requests per path, the symbol information and then the handle, each with a 16-byte
// header of group, offset, read length and write length. Paths that need no request are left out,
// so `plan.entries` can be shorter than `paths`, and the response has to be matched against the
// plan, not against the paths.
HandleInfoPlan build_handle_info_request(std::vector<std::string> const& paths, SymbolNameMap const* names,
                                         uint32_t code_page, SymbolMap const* symbols, bool lock) {
    HandleInfoPlan plan;
    std::vector<uint8_t> data;
    for (std::string const& path : paths) {
        bool mapped = false;
        std::string key = path;
        if (names != nullptr) {
            // Only the cache key is mapped. The name sent to the device is always made from the
            // path itself.
            if (auto const found = names->find(path); found != names->end()) {
                key = found->second;
                mapped = true;
            }
        }
        SymbolInfoPtr const cached = symbols != nullptr ? find_symbol_info(*symbols, key, lock) : nullptr;
        uint32_t info_length = kFirstInfoReadLength;
        if (cached != nullptr) {
            if (cached->has_valid_handle()) continue;
            // A symbol known as not found is not asked for again, but only if that was recorded in
            // the state matching whether the path is mapped now. Other failures are requested
            // again.
            HandleState const not_found_state = mapped ? HandleState::HandleFailedMapped : HandleState::HandleFailed;
            if (cached->status == OrvixSrv::PYXERR_DEVICE_SYMBOLNOTFOUND && cached->handle_state == not_found_state) {
                continue;
            }
            // After a truncated answer the status holds the full length of the entry and not an
            // error code, so this request asks for exactly that much.
            if (cached->handle_state == HandleState::InfoTooLong) info_length = cached->status;
        }
        std::string const name = to_code_page(strip_backticks(path), code_page);
        auto const name_length = static_cast<uint32_t>(name.size());
        append_request_word(plan.request, kSymbolInfoByNameGroup);
        append_request_word(plan.request, 0);
        append_request_word(plan.request, info_length);
        append_request_word(plan.request, name_length);
        append_request_word(plan.request, kHandleByNameGroup);
        append_request_word(plan.request, 0);
        append_request_word(plan.request, kHandleReadLength);
        append_request_word(plan.request, name_length);
        // The name goes in twice because each of the two sub-requests has its own write data.
        data.insert(data.end(), name.begin(), name.end());
        data.insert(data.end(), name.begin(), name.end());
        // Each sub-request also returns 8 bytes of code and length. With an information length of
        // 100 the path adds (100 + 8) + (4 + 8) = 120. The sum is made in 64 bits so that it can't
        // wrap.
        plan.read_length += (uint64_t{info_length} + 8) + (kHandleReadLength + 8);
        plan.entries.emplace_back(path, key);
        ++plan.count;
    }
    // All headers come before all names, and the names follow in header order. Two planned paths
    // give 4 headers, 64 bytes, and then four names.
    plan.request.insert(plan.request.end(), data.begin(), data.end());
    return plan;
}

// The response starts with 16 bytes per planned entry (information code and length, handle code
// and length), followed by the data blocks in the same order. Each pass must move the cursor over
// both blocks of its entry, even when the entry failed, or all later entries would be read from
// the wrong place. Failures of single entries go into the cache and the retry list; only a
// response too short for its metadata fails the call.
ExtensionResult parse_handle_info_response(ExtensionState& state, std::span<uint8_t const> response,
                                           HandleInfoPlan const& plan, RuntimeConfig& runtime, bool lock,
                                           std::vector<std::string>* retry, bool names_given) {
    std::size_t const count = plan.entries.size();
    std::size_t const size = response.size();
    // Without complete metadata no entry can be told from another, so every path is handed back
    // for a retry and the cache stays as it was.
    if (size < 16 * count) {
        if (retry != nullptr) {
            for (auto const& entry : plan.entries) retry->push_back(entry.first);
        }
        return (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_INVALID_DATA)
                << "Sum read-write response too short to contain " << static_cast<uint64_t>(count)
                << " handle/info metadata pairs (got " << static_cast<uint64_t>(size) << " bytes, expected at least "
                << static_cast<uint64_t>(16 * count) << ")")
            .to_result();
    }
    std::size_t cursor = 16 * count;
    for (std::size_t i = 0; i < count; ++i) {
        std::string const& path = plan.entries[i].first;
        std::string const& key = plan.entries[i].second;
        uint32_t const info_code = entry_word(response, 16 * i);
        uint32_t const info_length = entry_word(response, 16 * i + 4);
        uint32_t handle_code = entry_word(response, 16 * i + 8);
        uint32_t const handle_length = entry_word(response, 16 * i + 12);

        ExtensionResult info_result;
        if (info_code != 0) {
            info_result =
                (ExtensionResultBuilder(info_code, path) << "PYXIGRP_SYM_INFOBYNAMEEX request failed").to_result();
        }
        bool const not_found = not_found_like(info_code);
        // Compared with what is left, not by adding to the cursor. The cursor never exceeds the
        // size, so the subtraction can't wrap.
        bool const overflow = info_length > size - cursor;
        bool const too_short = !not_found && info_code == 0 && (info_length < kEntryFixedPart || overflow);
        bool bad = (info_code != 0 && !not_found) || overflow || too_short;
        uint32_t const entry_length = !bad && !not_found && info_length >= 4 ? entry_word(response, cursor) : 0;
        // The first word of an entry is its full length. If it states 400 and only 256 bytes came
        // back, the read was too small, and the entry is asked for again with 400.
        bool truncated = !not_found && !bad && info_length < entry_length;
        // A stated length over the limit counts as malformed, so that it doesn't become the read
        // length of the next request.
        if (truncated && entry_length > kMaxSymbolEntryLength) {
            truncated = false;
            bad = true;
            info_result = invalid_entry(path);
        }
        if (!not_found && !bad && !truncated) {
            // Read within the entry's own length, which is at most what was returned.
            std::span<uint8_t const> const bytes = response.subspan(cursor, std::min(info_length, entry_length));
            std::optional<SymbolInfoEntry> const entry = parse_symbol_entry(bytes);
            if (!entry) {
                bad = true;
                info_result = invalid_entry(path);
            } else {
                store_symbol_entry_attributes(key, *entry, runtime.code_page, runtime.symbols, lock);
                ExtensionResult const registered = register_symbol_entry_type(state, key, *entry, runtime, lock);
                if (registered.failed()) {
                    bad = true;
                    info_result = registered;
                }
            }
        }

        // When the information block runs past the end, the place of the handle is unknown. The
        // handle is then put at the end, where no bytes are left for it.
        std::size_t const handle_at = overflow ? size : cursor + info_length;
        bool const handle_overflow = handle_length > size - handle_at;
        // A success code without four readable bytes becomes an error here, so the handle word
        // further down is only read when it is really there.
        if (handle_code == 0 && (handle_length < 4 || handle_overflow)) handle_code = OrvixSrv::HMI_PYX_E_INVALID_DATA;

        if (!bad && !truncated && handle_code == 0) {
            // Copied only now, because the two registration calls above may have stored new
            // records under this key. An earlier copy would overwrite their attributes and type
            // text.
            SymbolInfo record = record_copy(runtime.symbols, key, lock);
            record.handle_state = HandleState::Valid;
            record.status = 0;
            std::size_t const last = path.find_last_of(".#");
            if (last != std::string::npos) {
                // The parent is taken from the cache key, while the separator and the element name
                // come from the requested path. The two differ when the name was mapped.
                std::string const parent = parent_of(key);
                if (path[last] == '#') {
                    set_method_text(record, path);
                    // With no symbol entry there was no type text to register, so the name of the
                    // parent's type is used.
                    if (not_found && parent.size() > 1) {
                        AccessRecord access;
                        if (DatatypePtr const type = datatype_of_path(state, runtime, parent, access, lock)) {
                            record.type_text = type->name();
                        }
                    }
                } else if (parent.size() > 1) {
                    AccessRecord access;
                    DatatypePtr const type = datatype_of_path(state, runtime, parent, access, lock);
                    std::string const element = last_path_element(path);
                    // A code set in these checks overrides the device's success: the entry then
                    // skips the block that stores the handle and is recorded as failed below.
                    if ((access.flags & 0x0004) != 0) {
                        handle_code = OrvixSrv::HMI_PYX_E_RETURN_VALUE_SUBSYMBOL;
                    } else if (type == nullptr && !runtime.no_cached_parent(parent, lock)) {
                        handle_code = OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE;
                    } else if (type != nullptr && is_structured_kind(type->kind())) {
                        // Properties are searched first, so a name that is both a property and a
                        // method is recorded as a property.
                        if (type->find_property(element) != type->properties().end()) {
                            record.property_name = element;
                        } else if (type->find_method(element) != type->methods().end()) {
                            set_method_text(record, path);
                        }
                    }
                }
            }
            if (handle_code == 0) {
                record.handle = entry_word(response, handle_at);
                // The handle is usable although the device gave no information about the symbol,
                // and the record keeps that difference.
                record.info_unavailable = not_found ? 1 : 0;
                store_record(runtime.symbols, key, std::move(record), lock);
                cursor = handle_at + handle_length;
                continue;
            }
        }
        SymbolInfo record = record_copy(runtime.symbols, key, lock);
        SymbolInfo changed = record;
        changed.handle = 0;
        // The meaning of `status` depends on the state chosen here: the code of the information
        // failure, the length needed for a full read, or the handle's code. A failed entry comes
        // first because its lengths can't be relied on.
        if (bad) {
            changed.handle_state = HandleState::InfoFailed;
            changed.status = info_result.code;
        } else if (truncated) {
            changed.handle_state = HandleState::InfoTooLong;
            changed.status = entry_length;
        } else {
            changed.handle_state = names_given ? HandleState::HandleFailedMapped : HandleState::HandleFailed;
            changed.status = handle_code;
        }
        // An unchanged failure is not stored again. Each store raises the cache's revision and
        // would make groups that reuse their records look them all up anew.
        if (!(changed == record)) store_record(runtime.symbols, key, std::move(changed), lock);
        // Every failed path is passed on, even one not found. A plan built with the symbol cache
        // can leave out those already settled.
        if (retry != nullptr) retry->push_back(path);
        // A handle block that runs past the end moves the cursor to the end, never beyond it,
        // which the subtractions of the next pass depend on.
        cursor = handle_overflow ? size : handle_at + handle_length;
    }
    return {};
}

void store_symbol_entry_attributes(std::string const& key, SymbolInfoEntry const& entry, uint32_t code_page,
                                   SymbolMap& symbols, bool lock) {
    if ((entry.flags & kEntryHasAttributes) == 0 || entry.attributes.empty()) return;
    SymbolInfo record = record_copy(symbols, key, lock);
    // Fetching the same entry again must not add its attributes a second time: a record holding 3
    // is left alone when the entry brings 3.
    if (record.attributes.count() >= entry.attributes.size()) return;
    for (auto const& [name, value] : entry.attributes) {
        record.attributes.add(to_utf8(name, code_page), to_utf8(value, code_page));
    }
    store_record(symbols, key, std::move(record), lock);
}

// Does two things with the entry's type: it puts the type text into the symbol's record, and it
// makes sure a datatype is cached under that text. An entry without a type changes nothing and
// succeeds. An error comes from resolving the symbol or from a type text that can't be classified,
// and in the second case the record already has its text.
ExtensionResult register_symbol_entry_type(ExtensionState& state, std::string const& key, SymbolInfoEntry const& entry,
                                           RuntimeConfig& runtime, bool lock) {
    if (entry.type.empty()) return {};
    std::string const type_text = to_utf8(entry.type, runtime.code_page);
    AccessRecord access;
    NativeSymbol const native = resolve_native_symbol(state, runtime, key, access);
    if (native.error.failed()) return native.error;
    SymbolInfo record = record_copy(runtime.symbols, key, lock);
    // With this flag the entry's own text is kept, and stored only if it differs. Otherwise the
    // name of the resolved datatype takes precedence over the entry's text.
    if ((access.type_flags & 0x0008) != 0) {
        if (record.type_text != type_text) {
            record.type_text = type_text;
            store_record(runtime.symbols, key, std::move(record), lock);
        }
    } else {
        // A placeholder has no name: the entry's text is kept rather than an empty one.
        bool const named = native.datatype != nullptr && !native.datatype->name().empty();
        record.type_text = named ? native.datatype->name() : type_text;
        store_record(runtime.symbols, key, std::move(record), lock);
    }
    // Without a size no datatype can be built, but the type text stored above remains.
    if (entry.size == 0) return {};
    uint32_t const id = resolve_bigtype_id(entry.size, type_text, entry.data_type_id);
    auto const value_type = static_cast<uint16_t>(value_type_of(id));
    int const options = lock ? LookupOption::kLock : 0;
    // A datatype already found by the type text alone is left untouched. Only when there is none
    // is a starting point sought, first with the symbol's path, then as a variant derived from the
    // text, and finally from empty data.
    if (find_datatype(runtime, std::string(), type_text, false, options) != nullptr) return {};
    DatatypePtr source = find_datatype(runtime, strip_array_indices(key), type_text, false, options);
    if (source == nullptr) source = derive_datatype_variant(runtime, type_text, std::nullopt, lock);
    // Works on a copy, as the source may be shared with other readers, and takes the size the
    // device reported for this symbol.
    DatatypeData data = source != nullptr ? DatatypeData::from_datatype(*source) : DatatypeData{};
    data.size = entry.size;
    // A declared type keeps its kind and id. For others the resolved id decides if it and its
    // value type are both nonzero; if not, size and text are classified.
    if (data.is_declared == 0) {
        bool classified = true;
        if (id != 0 && value_type != 0) {
            data.kind = value_type;
            data.data_type_id = id;
        } else {
            classified = classify_base_type(entry.size, type_text.c_str(), data.kind, data.data_type_id) == 0;
        }
        // For an array such as "ARRAY [0..3] OF INT" the id from the entry is replaced by a
        // classification of the text. The kind is set after that call because the call writes it
        // too.
        if (classified && type_text.size() >= 6 && type_text.rfind("ARRAY ", 0) == 0) {
            classified = classify_base_type(entry.size, type_text.c_str(), data.kind, data.data_type_id) == 0;
            data.kind = 5;
        }
        if (!classified) {
            return (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE)
                    << "Problem found while parsing the PYX type string '" << type_text << "'. The expected size is "
                    << entry.size)
                .to_result();
        }
    }
    runtime.datatypes.insert_maybe_locked(type_text, make_datatype(std::move(data)), lock);
    return {};
}

// Resolves the path in two stages, and `access` is filled along the way for the caller to inspect.
// A failed resolution gives null and its error is dropped, so callers must choose their own code.
DatatypePtr datatype_of_path(ExtensionState& state, RuntimeConfig& runtime, std::string const& path,
                             AccessRecord& access, bool) {
    NativeSymbol const native = resolve_native_symbol(state, runtime, path, access);
    if (native.error.failed()) return nullptr;
    return finish_native_symbol(native, runtime, path, access, false).datatype;
}

// For callers that need only the datatype: the access details are collected in a local record and
// discarded.
DatatypePtr datatype_of_path_plain(ExtensionState& state, RuntimeConfig& runtime, std::string const& path, bool lock) {
    AccessRecord access;
    return datatype_of_path(state, runtime, path, access, lock);
}

}  // namespace OrvixPyx
