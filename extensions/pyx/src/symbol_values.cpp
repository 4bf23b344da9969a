/*
 * Carries a group of commands for one runtime from symbol paths to finished results. Paths are
 * resolved to keys, a plan sorts the keys into request lists, the lists go out as sum requests,
 * and the replies are handed back command by command. Writes that cover only part of a value are
 * first merged with the bytes the device holds, which adds entries to the plan, so merging has to
 * come before sending. Entry numbers tie everything together: the n-th command of a list owns the
 * n-th result word and data slot of its reply. A failed request, or a changed symbol version, ends
 * the whole group, while other failures mostly stay with their command.
 */
#include "symbol_values.h"

#include <algorithm>
#include <functional>
#include <map>
#include <unordered_map>

#include "OrvixSrv/Time.h"
#include "datatype_cache.h"
#include "device_states.h"
#include "path_text.h"
#include "pyx/pyx_result_codes.h"
#include "runtime_state_watcher.h"
#include "symbol_cache.h"

namespace OrvixPyx {

using OrvixSrv::Command;
using OrvixSrv::ExtensionResult;
using OrvixSrv::ExtensionResultBuilder;
using OrvixSrv::Value;
using OrvixSrv::ValueRef;

namespace {

constexpr char kSymbolVersionChangedText[] =
    "Symbol version or online change counter changed while the request was being processed";

std::string quote_text(std::string const& text) { return "'" + text + "'"; }

// Code 0 gives an empty, successful result, so callers can pass a raw result word straight in
// without testing it first.
ExtensionResult named_failure(uint32_t code, std::string const& path, std::string_view text) {
    // Most answers succeed: no text is built for them.
    if (code == 0) return {};
    ExtensionResultBuilder builder(code, path);
    builder << text;
    return builder.to_result();
}

std::span<uint8_t const> bytes_of(PyxReply const& reply) { return reply.data; }

// Where the answers of one list's entries lie: each command's entry index, the data offset of each entry
// (for sum reads the lengths planned), and the spans of result words and data. A command owns at most one
// entry of a list, so its answer is found by its entry whatever the order the entries were made in.
//
// Planning makes most lists in the order of the key map (commands by address), the order the distribution
// asks in: such a list is walked with a cursor. Merged writes follow the plain ones and break that order; a
// list out of order is indexed instead.
class ListAnswers {
public:
    // The lengths are used only here, but the command list is kept by reference and the spans
    // point into the reply, so both must outlive this object.
    ListAnswers(std::vector<Command*> const& commands, std::vector<uint32_t> const& lengths, PyxReply const& reply,
                std::size_t word_size)
        : word_size_(word_size), commands_(commands) {
        // Looks for the first neighbours that are not strictly ascending, so an equal pair also
        // counts as out of order. std::less is used because plain < on unrelated pointers has no
        // guaranteed order.
        in_order_ = std::adjacent_find(commands.begin(), commands.end(), [](Command* a, Command* b) {
                        return !std::less<Command*>()(a, b);
                    }) == commands.end();
        if (!in_order_) {
            index_.reserve(commands.size());
            for (std::size_t i = 0; i < commands.size(); ++i) index_.emplace(commands[i], i);
        }
        std::span<uint8_t const> const all = bytes_of(reply);
        // A reply that is too short shortens the words and leaves the data empty instead of
        // running past the end. With 3 entries of 4-byte words and 20 bytes received, the words
        // take 12 bytes and the data the other 8.
        std::size_t const words = std::min(all.size(), commands.size() * word_size);
        words_ = all.first(words);
        data_ = all.subspan(words);
        uint64_t at = 0;
        offsets_.reserve(commands.size());
        for (std::size_t i = 0; i < commands.size(); ++i) {
            // Stored before the length is added, so each offset is the sum of the lengths before
            // it: planned lengths 4, 2 and 8 give offsets 0, 4 and 6.
            offsets_.push_back(at);
            // Method answers are as long as they say they are; reads as long as they were planned.
            uint64_t length = 0;
            // Lists made without lengths and with 4-byte words, as for writes and setters, keep
            // offset 0 throughout.
            if (!lengths.empty()) {
                length = i < lengths.size() ? lengths[i] : 0;
            } else if (word_size == 8 && (i + 1) * 8 <= words_.size()) {
                // Each method answer has an 8-byte pair in front, the result code and then the
                // length, hence the 4 bytes skipped. A pair cut off by a short reply counts as
                // length 0.
                length = read_u32(words_.data() + i * 8 + 4);
            }
            at += length;
        }
    }

    // Asked in key order for an in-order list.
    bool has(Command* command) const { return !commands_.empty() && locate(command) != kNone; }
    // Gives the same entry as the has() call before it, since a match does not move the cursor on.
    // Without a match it returns kNone, which must not be used as an entry, so ask has() first.
    std::size_t index(Command* command) const { return locate(command); }
    // The result word (and length) of an entry onward.
    ResponseSpan words_of(std::size_t entry) const {
        // The span runs to the end of all words, not just of this entry; the caller takes as many
        // as belong to it. It is empty when the reply ended earlier.
        std::size_t const at = entry * word_size_;
        return ResponseSpan(at < words_.size() ? words_.subspan(at) : std::span<uint8_t const>());
    }
    // Unchecked: the entry must come from a successful lookup.
    uint64_t offset_of(std::size_t entry) const { return offsets_[entry]; }
    std::span<uint8_t const> data() const { return data_; }

private:
    static constexpr std::size_t kNone = ~std::size_t{0};

    // For an ordered list the cursor only moves forward, so one pass over all commands costs one
    // pass over the list. Commands must therefore be asked for in ascending address order; asking
    // for an earlier one after a later one reports it as absent. Skipping commands is fine, as the
    // next call catches up.
    std::size_t locate(Command* command) const {
        if (!in_order_) {
            auto const found = index_.find(command);
            return found == index_.end() ? kNone : found->second;
        }
        while (cursor_ < commands_.size() && std::less<Command*>()(commands_[cursor_], command)) ++cursor_;
        return cursor_ < commands_.size() && commands_[cursor_] == command ? cursor_ : kNone;
    }

    std::size_t word_size_;
    std::vector<Command*> const& commands_;
    bool in_order_ = true;
    // Mutable because the const lookups advance it; one object therefore serves one pass over the
    // keys.
    mutable std::size_t cursor_ = 0;
    // Filled only when the list is out of order.
    std::unordered_map<Command*, std::size_t> index_;
    std::vector<uint64_t> offsets_;
    std::span<uint8_t const> words_;
    std::span<uint8_t const> data_;
};

// The four kinds a critical failure can block for the rest of the group.
struct BlockedKinds {
    // Flags are never cleared during a distribution. Reads and writes are blocked only through
    // block_all(), while methods and properties can also be blocked alone by a critical outcome of
    // their own kind.
    bool reads = false;
    bool writes = false;
    bool methods = false;
    bool properties = false;

    void block_all() { reads = writes = methods = properties = true; }
};

// The native path with its array indices stripped; the path itself when it has none.
std::string const& without_array_indices(std::string const& path, std::string& stripped) {
    // The returned reference may point to the caller's buffer, so it is valid only until the next
    // call with the same buffer. Reusing that buffer saves a copy for paths without an index.
    if (path.find('[') == std::string::npos) return path;
    stripped = strip_array_indices(path);
    return stripped;
}

// The text in `what` must bring its own leading space, as it is joined directly to "command".
ExtensionResult not_processed(std::string const& path, char const* what) {
    return named_failure(OrvixSrv::HMI_PYX_E_RESULT_NOT_PROCESSED, path,
                         std::string("The result of the PYX command") + what +
                             " was not processed because of a critical error that happened while processing a "
                             "previous command.");
}

}  // namespace

// Unsigned arithmetic wraps at 32 bits, and the multiplication makes byte order count: bytes 1, 2
// contribute 1 * 101 + 2 = 103, bytes 2, 1 contribute 203. Different values can still share a
// hash, so a match needs the bytes compared as well.
uint32_t value_bytes_hash(std::span<uint8_t const> bytes) {
    uint32_t h = 534543;
    for (uint8_t const b : bytes) h = h * 101u + b;
    return (h + 0x53A3C667u) ^ 0x9E3779B9u;
}

// Applies to every command of the group, including those already given a value, because values
// decoded against an outdated symbol layout cannot be relied on.
ExtensionResult fail_symbol_version_changed(RequestKeyMap const& keys) {
    ExtensionResult const result =
        (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_PENDING_ONLINE_CHANGE) << kSymbolVersionChangedText).to_result();
    for (auto const& [command, path] : keys.commands) {
        command->set_read_value(Value());
        OrvixSrv::set_command_result(*command, result);
    }
    return result;
}

ExtensionResult check_online_change_counter(RuntimeStatusMap& statuses, PyxConnection& connection,
                                            RuntimeConfig const& runtime) {
    OnlineChangeCount const count = read_online_change_count(connection);
    // A counter that cannot be read is not treated as a change; the group carries on.
    if (count.result.failed()) return {};
    StatusEntry const status = statuses.get(runtime.key());
    if (status.found && status.status.online_change_count == count.counter) return {};
    // Reached when the counters differ or no status is stored. A stored check failure is more
    // specific than the general text, so it is returned in its place.
    if (status.found && status.status.check_result.failed()) return status.status.check_result;
    return (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_PENDING_ONLINE_CHANGE) << kSymbolVersionChangedText).to_result();
}

// Reads the current bytes of each symbol to be merged, encodes the write value over a copy and
// appends the copy to the plan's writes. Trouble with one symbol is set on its command and the
// loop goes on; a returned failure concerns the whole group.
ExtensionResult merge_read_before_write(ExtensionState& state, RequestKeyMap const& keys,
                                        RuntimeConfigPtr const& runtime, PyxConnection& connection,
                                        SumRequestPlan& plan) {
    SumRequestList const& list = plan.read_before_write;
    if (list.entries.empty()) return {};
    uint32_t const n = static_cast<uint32_t>(list.entries.size());
    uint64_t const expected = list.expected_length();
    PyxReply const reply = connection.sum_read(n, list.headers(), static_cast<uint32_t>(expected));
    if (reply.result != 0) {
        ExtensionResultBuilder builder(reply.result);
        builder << "Sum PYX read request failed. It contained " << n << " requests that requested a total of "
                << expected << " bytes";
        return builder.to_result();
    }
    RuntimeConfig& r = *runtime;
    ValueWriter writer(r.settings().read_before_write(), runtime, &state);
    // The reply holds n result words first and then the values back to back. For three sizes 4, 8
    // and 2 the slots start at 12, 16 and 24, and the reply is 26 bytes long.
    uint64_t slot = 4ull * n;
    std::size_t entry = 0;
    // Relies on merge_sizes having the order of the list's entries, as the position in this loop
    // selects both the result word and the slot.
    for (auto const& [command, size] : plan.merge_sizes) {
        uint64_t const at = slot;
        // A missing word reads as 0, but that is not taken for success: the reply then ends before
        // the first slot, so the size check below fails.
        uint32_t const result_word = entry * 4 + 4 <= reply.data.size() ? read_u32(reply.data.data() + entry * 4) : 0;
        // Slot and entry advance before any of the skips below; otherwise a skipped command would
        // shift the bytes of all later ones.
        slot += size;
        ++entry;
        auto const found = keys.commands.find(command);
        if (found == keys.commands.end()) continue;
        std::string const& native_path = found->second;
        SymbolInfoPtr const symbol = find_symbol_info(r.symbols, native_path, true);
        // Nothing is merged for these commands. A missing or invalid handle is reported later,
        // when the results are distributed.
        if (symbol == nullptr || !symbol->has_valid_handle() || !symbol->method_name().empty() ||
            !symbol->property_name.empty() || !has_write_value(*command)) {
            continue;
        }
        std::string const stripped = strip_array_indices(native_path);
        DatatypePtr const datatype = find_datatype(r, stripped, symbol->type_text, false, LookupOption::kLock);
        if (datatype == nullptr) {
            OrvixSrv::set_command_result(
                *command, named_failure(OrvixSrv::HMI_PYX_E_MISSING_SYMBOL_TYPE, native_path,
                                        "No type information for datatype " + quote_text(symbol->type_text)));
            continue;
        }
        if (!needs_read_before_write(stripped, datatype, state, r)) continue;
        // Slots lie one behind the other, so once one passes the end of the reply the later ones
        // cannot be complete either. That is why this fails the group and not just one command.
        if (at + size > reply.data.size()) {
            return OrvixSrv::fail_commands(keys.commands, named_failure(OrvixSrv::HMI_PYX_E_INVALID_DATA, native_path,
                                                                        "Result buffer smaller than expected"));
        }
        // The current bytes could not be read: merging over them would write made-up members.
        if (result_word != 0) {
            OrvixSrv::set_command_result(*command, named_failure(result_word, native_path, "Read request failed"));
            continue;
        }
        // The value is encoded into this copy, so whatever the encoder leaves untouched is written
        // back as it was read.
        std::vector<uint8_t> bytes(reply.data.begin() + static_cast<std::ptrdiff_t>(at),
                                   reply.data.begin() + static_cast<std::ptrdiff_t>(at + size));
        ExtensionResult const encoded = writer.write_symbol_value(stripped, datatype, command->write_value(), bytes, 0,
                                                                  symbol->attributes, 0, static_cast<int64_t>(size));
        if (encoded.failed()) {
            OrvixSrv::set_command_result(*command, encoded);
            continue;
        }
        push_value_write(plan.writes, *symbol, bytes);
        // Count and command list must grow together with the written data: the count goes out as
        // the number of sub-requests, and the position in the command list later finds the result
        // word.
        ++plan.writes.count;
        plan.writes.commands.push_back(command);
    }
    return {};
}

// Sends the lists that are not empty, one sum request each: previous values, writes, setters,
// reads, getters, methods. Apart from the previous values, the first request that fails stops the
// rest and leaves its code and text in the answers. Requests sent before it are not undone, so a
// failed read can follow writes that were carried out.
WriteRequestData execute_sum_requests(PyxConnection& connection, SumRequestPlan const& plan, RequestKeyMap const& keys,
                                      RequestLimits const& limits) {
    WriteRequestData answers;
    // Fills the shared answers and returns a copy of them. The write helper ignores that copy and
    // returns false, after which the outer function returns the same answers.
    auto failed = [&](PyxReply const& reply, ExtensionResultBuilder& builder) {
        ExtensionResult const result = builder.to_result();
        answers.code = reply.result;
        answers.reason = result.text;
        return answers;
    };
    // Must precede the writes, or it would fetch the new values. Its failure is not entered in the
    // answers' code, so the writes still go out; the distribution checks the reply's own result.
    if (!plan.previous_values.empty()) {
        SumRequestList const& list = plan.previous_values;
        answers.previous_values = connection.sum_read(static_cast<uint32_t>(list.entries.size()), list.headers(),
                                                      static_cast<uint32_t>(list.expected_length()));
    }
    // The writes and the setters: headers, then data; `what` names the sub-requests in the failure text.
    auto sum_write = [&](SumRequestBuffers const& list, PyxReply& answer, bool by_handles, char const* what) {
        std::vector<uint8_t> request = list.request();
        uint32_t const n = static_cast<uint32_t>(list.count);
        // Only the value writes go by handle; the setters use the general sum write.
        answer = by_handles ? connection.write_by_handles(n, request) : connection.sum_write(n, request);
        if (answer.result == 0) return true;
        ExtensionResultBuilder builder(answer.result);
        builder << "Sum PYX write request of size " << static_cast<uint64_t>(request.size()) << " containing " << n
                << what << " failed";
        failed(answer, builder);
        return false;
    };
    // Writes and setters go before reads and getters, so a command that does both gets a value
    // fetched after its write.
    if (!plan.writes.empty() && !sum_write(plan.writes, answers.writes, true, " requests")) return answers;
    if (!plan.setters.empty() && !sum_write(plan.setters, answers.setters, false, " setter requests")) return answers;
    if (!plan.reads.empty()) {
        SumRequestList const& list = plan.reads;
        uint32_t const n = static_cast<uint32_t>(list.entries.size());
        uint64_t const expected = list.expected_length();
        answers.reads = connection.sum_read(n, list.headers(), static_cast<uint32_t>(expected));
        if (answers.reads.result != 0) {
            ExtensionResultBuilder builder(answers.reads.result);
            builder << "Sum PYX read request failed. It contained " << n << " requests that should return a total of "
                    << expected << " bytes.";
            if (answers.reads.result == OrvixSrv::HMI_PYX_E_REQUEST_TOO_LARGE) {
                builder << " The maximum response size is " << static_cast<uint64_t>(limits.response_size_limit)
                        << " bytes.";
            }
            // With a single request the total already tells its size, so the biggest one is named
            // only from two upward.
            if (n >= 2) {
                std::size_t biggest = 0;
                for (std::size_t i = 1; i < list.lengths.size(); ++i) {
                    // On a tie the first one stays: lengths 4, 80 and 80 select index 1.
                    if (list.lengths[i] > list.lengths[biggest]) biggest = i;
                }
                auto const owner = keys.commands.find(list.commands[biggest]);
                builder << " The biggest symbol ";
                builder.quoted(owner != keys.commands.end() ? owner->second : std::string());
                builder << " uses " << list.lengths[biggest] << " bytes of data";
            }
            return failed(answers.reads, builder);
        }
    }
    if (!plan.getters.empty()) {
        SumRequestList const& list = plan.getters;
        uint32_t const n = static_cast<uint32_t>(list.entries.size());
        uint64_t const expected = list.expected_length();
        answers.getters = connection.sum_read(n, list.headers(), static_cast<uint32_t>(expected));
        if (answers.getters.result != 0) {
            ExtensionResultBuilder builder(answers.getters.result);
            builder << "Sum PYX read request failed. It contained " << n
                    << " getter requests that should return a total of " << expected << " bytes";
            return failed(answers.getters, builder);
        }
    }
    if (!plan.method_calls.empty()) {
        uint32_t const n = static_cast<uint32_t>(plan.method_calls.count);
        std::vector<uint8_t> request = plan.method_calls.headers;
        // Makes the header block exactly 16 bytes per call, because the call data has to start
        // right behind it: at byte 32 for two calls.
        request.resize(16ull * n);
        request.insert(request.end(), plan.method_calls.data.begin(), plan.method_calls.data.end());
        // The reply needs 8 bytes per call for result and length plus the data of all calls: two
        // calls with 10 bytes in total ask for 26.
        answers.method_calls =
            connection.sum_read_write(n, request, static_cast<uint32_t>(8ull * n + plan.method_calls.total));
        if (answers.method_calls.result != 0) {
            ExtensionResultBuilder builder(answers.method_calls.result);
            builder << "Sum PYX read-write command containing " << n << " method invocations failed";
            return failed(answers.method_calls, builder);
        }
    }
    return answers;
}

// The decoder must stand at the start of this entry's data, and `words` at its result word. A
// command's failure comes back as the result; the caller decides whether it counts. Without a
// cache the value is always decoded.
ExtensionResult take_read_result(std::string const& path, ValueReader& decoder, SymbolInfo const& symbol,
                                 uint32_t expected_length, ResponseSpan& words, std::span<uint8_t const> data,
                                 ValueRef target, std::string const& runtime_key, ReadCacheEntry* cache,
                                 DatatypePtr const& planned) {
    uint32_t const code = words.take_u32();
    ExtensionResult result = named_failure(code, path, "Read request failed");
    uint64_t const start = decoder.offset();
    uint64_t const end = start + expected_length;
    // A value that does not lie fully within the data gives an empty slot. The sum is made in 64
    // bits, so a large length cannot wrap round and pass the test.
    std::span<uint8_t const> const slot = start <= data.size() && end <= data.size()
                                              ? data.subspan(static_cast<std::size_t>(start), expected_length)
                                              : std::span<uint8_t const>();
    if (!result.failed()) {
        // Only a subscription keeps the last bytes to compare with.
        uint32_t const hash = cache != nullptr ? value_bytes_hash(slot) : 0;
        // The hash is a quick way to rule out equality, and the byte comparison settles it.
        // Runtime and type text must match too, as the same bytes mean another value under another
        // type.
        bool const unchanged = cache != nullptr && cache->value_checksum_valid && cache->value_checksum == hash &&
                               cache->runtime_key == runtime_key && cache->last_type_text == symbol.type_text &&
                               std::equal(slot.begin(), slot.end(), cache->last_bytes.begin(), cache->last_bytes.end());
        if (unchanged) {
            // The target is left untouched here, so the caller's read value is not filled again
            // for an unchanged symbol.
            ++cache->unchanged_runs;
        } else {
            // Ends the view with this entry, so the decoder cannot run on into the next entry's
            // bytes. It begins at the start of the data because the decoder works with absolute
            // offsets.
            std::span<uint8_t const> const upto =
                data.first(static_cast<std::size_t>(std::min<uint64_t>(end, data.size())));
            result = planned != nullptr ? decoder.read_symbol_value_as(path, planned, symbol, upto, target)
                                        : decoder.read_symbol_value(path, std::string(), symbol, upto, target);
            if (cache != nullptr) {
                cache->value_checksum = hash;
                cache->value_checksum_valid = true;
                cache->unchanged_runs = 0;
                cache->runtime_key = runtime_key;
                cache->last_type_text = symbol.type_text;
                cache->last_bytes.assign(slot.begin(), slot.end());
            }
        }
    }
    // Moves to the end of the entry whether it was decoded, skipped as unchanged or failed.
    decoder.reset(end);
    return result;
}

ExtensionResult take_write_result(std::string const& path, ResponseSpan& words) {
    return named_failure(words.take_u32(), path, "Write request failed");
}

// Goes through the commands in key order, which the ordered answer lists depend on. Each command
// passes the stages read, write, method and property, and its first failure skips the remaining
// ones. Ordinary failures are set on the command and the loop continues; only an invalid symbol
// version is returned, after failing the whole group.
ExtensionResult distribute_results(ExtensionState& state, RequestKeyMap const& keys, RuntimeConfigPtr const& runtime,
                                   SumRequestPlan const& plan, WriteRequestData const& answers,
                                   Subscription* subscription) {
    RuntimeConfig& r = *runtime;
    std::string const runtime_key = r.key();
    std::vector<uint32_t> const no_lengths;
    ListAnswers const previous(plan.previous_values.commands, plan.previous_values.lengths, answers.previous_values, 4);
    ListAnswers const reads(plan.reads.commands, plan.reads.lengths, answers.reads, 4);
    ListAnswers const writes(plan.writes.commands, no_lengths, answers.writes, 4);
    ListAnswers const getters(plan.getters.commands, plan.getters.lengths, answers.getters, 4);
    ListAnswers const setters(plan.setters.commands, no_lengths, answers.setters, 4);
    // Methods have 8-byte words, result and length; with no planned lengths given, the offsets
    // come from the reply itself.
    ListAnswers const methods(plan.method_calls.commands, no_lengths, answers.method_calls, 8);
    // A failed previous-values read is never decoded: the previous value stays Null.
    bool const previous_valid = answers.previous_values.result == 0;
    ValueReader previous_decoder(&state, runtime, 0);
    ValueReader reads_decoder(&state, runtime, 0);
    ValueReader getters_decoder(&state, runtime, 0);
    ValueReader methods_decoder(&state, runtime, 0);
    BlockedKinds blocked;
    // The symbol information of every command as the cache holds it now: the plan's while nothing changed.
    SymbolRecords fresh;
    std::vector<SymbolInfoPtr> const& symbols = current_symbol_infos(r, keys.commands, plan.symbols, fresh).records;

    std::string stripped_text;
    std::size_t position = 0;
    for (auto const& [command, native_path] : keys.commands) {
        // The records run parallel to the key map, so the position must advance for every command,
        // even one that is skipped just below.
        SymbolInfoPtr const& symbol = symbols[position++];
        // A command that failed before keeps its result; its entries are simply not looked at.
        if (command->extension_result() != 0) continue;
        std::string const& stripped = without_array_indices(native_path, stripped_text);
        ExtensionResult result;
        if (symbol == nullptr) {
            result = named_failure(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_HANDLE, native_path,
                                   "Cannot find handle that should exist");
            // A missing or invalid handle is critical: later commands in the group have their
            // answers reported as not processed, whatever their kind.
            blocked.block_all();
        } else if (!symbol->has_valid_handle()) {
            result = named_failure(symbol->handle_result(), native_path, "Invalid handle");
            blocked.block_all();
        }
        // Stays null without a subscription, which turns off the comparison with the last bytes.
        ReadCacheEntry* const cache = subscription != nullptr ? &subscription->state_of(command) : nullptr;
        if (!result.failed() && reads.has(command)) {
            if (blocked.reads) {
                result = not_processed(native_path, " for this read request");
            } else {
                std::size_t const entry = reads.index(command);
                ResponseSpan words = reads.words_of(entry);
                reads_decoder.reset(reads.offset_of(entry));
                result =
                    take_read_result(stripped, reads_decoder, *symbol, plan.reads.lengths[entry], words, reads.data(),
                                     command->read_value(), runtime_key, cache, plan.reads.planned_type(entry));
            }
        }
        if (!result.failed() && has_write_value(*command) && (writes.has(command) || previous.has(command))) {
            if (previous.has(command) && previous_valid) {
                std::size_t const entry = previous.index(command);
                ResponseSpan words = previous.words_of(entry);
                previous_decoder.reset(previous.offset_of(entry));
                // The result is dropped on purpose of the flow here: a previous value that cannot
                // be read does not fail the write. No cache is passed, so the bytes from before
                // the write do not replace those the subscription compares with.
                take_read_result(stripped, previous_decoder, *symbol, plan.previous_values.lengths[entry], words,
                                 previous.data(), command->extension_data()["OrvixSrv"]["previousValue"], runtime_key,
                                 nullptr, plan.previous_values.planned_type(entry));
            } else if (previous.has(command)) {
                command->extension_data()["OrvixSrv"]["previousValue"].set_type(OrvixSrv::ValueType::Null);
            }
            if (writes.has(command)) {
                if (blocked.writes) {
                    result = not_processed(native_path, " for this write request");
                } else {
                    ResponseSpan words = writes.words_of(writes.index(command));
                    result = take_write_result(stripped, words);
                }
            }
        }
        if (!result.failed() && methods.has(command)) {
            if (blocked.methods) {
                result = not_processed(native_path, " for this method");
            } else {
                std::size_t const entry = methods.index(command);
                ResponseSpan pairs = methods.words_of(entry);
                methods_decoder.reset(methods.offset_of(entry));
                CallOutcome const outcome = take_method_result(state, r, stripped, *symbol, methods_decoder,
                                                               methods.data(), pairs, command->read_value());
                result = outcome.result;
                // Blocks only the methods of later commands; their reads, writes and properties
                // are still handled.
                if (outcome.critical) blocked.methods = true;
            }
        }
        if (!result.failed() && (getters.has(command) || setters.has(command))) {
            if (blocked.properties) {
                result = named_failure(OrvixSrv::HMI_PYX_E_RESULT_NOT_PROCESSED, native_path,
                                       "The result of the PYX commands for this property were not processed because "
                                       "of a critical error that happened while processing a previous command.");
            } else {
                // With a setter alone, the length stays 0 and the getter words stay empty.
                uint32_t length = 0;
                ResponseSpan getter_words;
                ResponseSpan setter_words;
                if (getters.has(command)) {
                    std::size_t const entry = getters.index(command);
                    length = plan.getters.lengths[entry];
                    getter_words = getters.words_of(entry);
                    getters_decoder.reset(getters.offset_of(entry));
                }
                if (setters.has(command)) setter_words = setters.words_of(setters.index(command));
                PropertyOutcome const outcome =
                    take_property_result(state, r, native_path, *symbol, length, getters_decoder, getters.data(),
                                         getter_words, setter_words, command->write_value(), command->read_value());
                result = outcome.result;
                if (outcome.critical) blocked.properties = true;
            }
        }
        if (result.failed()) {
            OrvixSrv::set_command_result(*command, result);
            // One such answer puts the symbol information of the whole group in doubt, so commands
            // already finished lose their values as well.
            if (result.code == OrvixSrv::PYXERR_DEVICE_SYMBOLVERSIONINVALID) return fail_symbol_version_changed(keys);
        }
    }
    return {};
}

namespace {

// A command that ends with an error carries no read value, whatever the plan typed or a decoder left in it.
ExtensionResult drop_failed_read_values(RequestKeyMap const& keys, ExtensionResult const& result) {
    // Runs after every other step, since a value may be left behind by any of them.
    for (auto const& [command, path] : keys.commands) {
        if (command->extension_result() != 0) command->set_read_value(Value());
    }
    return result;
}

}  // namespace

// The order of steps matters: resolve, plan, merge, send, check for an online change, distribute.
// An early failure is set on all commands, so each of them ends with a result.
ExtensionResult read_symbol_values(ExtensionState& state, RuntimeStatusMap& statuses,
                                   OrvixSrv::CommandTexts const& commands, RuntimeConfigPtr const& runtime,
                                   int32_t port, Subscription* subscription) {
    RequestKeyMap const keys = resolve_commands(state, commands, runtime, port);
    if (keys.result.failed()) {
        // Uses the caller's command list instead of the key map, because the resolution that fills
        // the map has failed.
        for (auto const& [command, path] : commands) {
            command->set_read_value(Value());
            OrvixSrv::set_command_result(*command, keys.result);
        }
        return keys.result;
    }
    RuntimeSettings const settings = runtime->settings();
    RequestLimits const limits = state.request_limits();
    PyxConnection connection(port, settings.address, limits, !settings.read_before_write(), runtime);
    SumRequestPlan plan(state, keys, runtime);

    // Processed times go to the client as calendar times: the system clock, not the monotonic one.
    OrvixSrv::Timestamp const started = OrvixSrv::Timestamp::now();
    WriteRequestData answers;
    ExtensionResult group = merge_read_before_write(state, keys, runtime, connection, plan);
    if (!group.failed()) {
        answers = execute_sum_requests(connection, plan, keys, limits);
        // Code 0 makes this a success, so the test below covers failures of both merging and
        // sending.
        group = ExtensionResult(answers.code, answers.reason);
    }
    OrvixSrv::Timestamp const ended = OrvixSrv::Timestamp::now();
    if (group.failed()) {
        if (group.code == OrvixSrv::PYXERR_DEVICE_SYMBOLVERSIONINVALID) return fail_symbol_version_changed(keys);
        return OrvixSrv::fail_commands(keys.commands, group);
    }
    // Checked after the replies arrive and before any is decoded: if the program changed in
    // between, the bytes may no longer fit the known types.
    if (check_online_change_counter(statuses, connection, *runtime).failed()) {
        return fail_symbol_version_changed(keys);
    }
    // Has to follow the merge, which can add the first entry to the writes. With nothing to
    // distribute, the commands get no processing times.
    if (plan.reads.empty() && plan.writes.empty() && plan.method_calls.empty() && plan.getters.empty() &&
        plan.setters.empty()) {
        return drop_failed_read_values(keys, {});
    }
    for (auto const& [command, path] : keys.commands) {
        command->set_processed_start(started);
        command->set_processed_end(ended);
    }
    // The distribution runs first, as the argument, so the clean-up sees the final result of each
    // command.
    return drop_failed_read_values(keys, distribute_results(state, keys, runtime, plan, answers, subscription));
}

}  // namespace OrvixPyx
