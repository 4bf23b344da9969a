// Sum requests: many sub-requests in one read-write on index group 0xF080 (read), 0xF081 (write) or 0xF082
// (read-write), split until each piece fits the request limits. The reply of a split request is put together
// as one unsplit request would have answered it: all result words (or result and count pairs) first, then the
// data of every entry in entry order.

#include <algorithm>

#include "device_states.h"
#include "pyx/pyx_result_codes.h"
#include "pyx_connection.h"

namespace OrvixPyx {

namespace {

// Larger than any reply length the senders below allow, so a count the library left untouched
// fails the comparison with the length and empties the reply.
constexpr uint32_t kCountUnset = 0xFFFFFFFFu;

uint32_t normalized_result(int32_t value) { return normalize_pyx_result(value, true); }

bool is_sum_group(uint32_t group) {
    return group == kSumReadGroup || group == kSumWriteGroup || group == kSumReadWriteGroup;
}

// A read-write entry has a fourth word, its write length, after group, offset and read length.
std::size_t entry_size(uint32_t group) { return group == kSumReadWriteGroup ? 16 : 12; }

uint32_t word(std::span<uint8_t const> bytes, std::size_t at) { return read_u32(bytes.data() + at); }

void append_word(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t bytes[4];
    write_u32(bytes, value);
    out.insert(out.end(), bytes, bytes + 4);
}

// A failure of a single entry that concerns the connection rather than the entry: it is the request's result
// too, as a real sum request reports it.
bool is_connection_failure(uint32_t code) {
    using namespace OrvixSrv;
    return code == ERR_TARGETPORTNOTFOUND || code == ERR_TARGETMACHINENOTFOUND || code == ERR_PORTNOTCONNECTED ||
           code == ERR_PORTDISABLED || code == PYXERR_CLIENT_SYNCTIMEOUT;
}

// `size` bytes of a piece's reply from `at`, zero-filled where the reply is shorter, so that the pieces stay
// aligned whatever one of them returned.
void append_part(std::vector<uint8_t>& out, std::vector<uint8_t> const& reply, std::size_t at, std::size_t size) {
    // Asking for 8 bytes from position 4 of a 10-byte reply copies 6 and adds 2 zeros.
    std::size_t const available = at < reply.size() ? std::min(size, reply.size() - at) : 0;
    out.insert(out.end(), reply.begin() + static_cast<std::ptrdiff_t>(at),
               reply.begin() + static_cast<std::ptrdiff_t>(at + available));
    out.resize(out.size() + (size - available), 0);
}

// Adds no padding, so whatever is appended afterwards starts where the reply happened to end.
void append_rest(std::vector<uint8_t>& out, std::vector<uint8_t> const& reply, std::size_t at) {
    if (at < reply.size()) out.insert(out.end(), reply.begin() + static_cast<std::ptrdiff_t>(at), reply.end());
}

PyxReply refused(uint32_t code) { return {{}, code}; }

}  // namespace

PyxReply PyxConnection::sum_read(uint32_t n, std::span<uint8_t const> entries, uint32_t read_length) {
    // n is passed twice: the first stays the size of the caller's request through all splits, the
    // second shrinks with each piece.
    return send_sum_limited(n, n, entries, read_length, kSumReadGroup,
                            static_cast<uint64_t>(limits_.sum_request_limit));
}

PyxReply PyxConnection::sum_read_write(uint32_t n, std::span<uint8_t const> request, uint32_t read_length) {
    return send_sum_limited(n, n, request, read_length, kSumReadWriteGroup,
                            static_cast<uint64_t>(limits_.sum_request_limit));
}

PyxReply PyxConnection::sum_write(uint32_t n, std::span<uint8_t const> request) {
    // A sum write answers with one result word per entry, so 3 entries expect 12 bytes.
    return send_sum_limited(n, n, request, uint64_t{4} * n, kSumWriteGroup,
                            static_cast<uint64_t>(limits_.sum_request_limit));
}

PyxReply PyxConnection::write_by_handles(uint32_t n, std::vector<uint8_t>& request) {
    // Checked here because the loop at the end writes into each 12-byte entry header.
    if (request.size() < uint64_t{12} * n) return refused(OrvixSrv::HMI_PYX_E_INVALID_PARAMETER);
    // Another connection to the same runtime may already have found the newer form refused; then
    // the first attempt is skipped.
    if (runtime_) extended_handle_write_supported_ = runtime_->extended_handle_writes_supported.load();
    PyxReply first;
    if (extended_handle_write_supported_) {
        first = sum_write(n, request);
        // A failure of the whole request says nothing about the form, so it is returned without
        // trying the older one.
        if (first.result != 0) return first;
        bool refused_form = false;
        // A reply shorter than n words is examined only as far as it has complete words.
        for (std::size_t i = 0; i < n && i * 4 + 4 <= first.data.size(); ++i) {
            uint32_t const result = word(first.data, i * 4);
            if (result == OrvixSrv::PYXERR_DEVICE_SRVNOTSUPP || result == OrvixSrv::PYXERR_DEVICE_INVALIDGRP) {
                // One entry refused in this way is enough: all n entries are then sent again in
                // the older form.
                refused_form = true;
            }
        }
        if (!refused_form) return first;
        extended_handle_write_supported_ = false;
        if (runtime_) runtime_->extended_handle_writes_supported.exchange(false);
    }
    if (strict_handle_writes_) {
        // Strict mode reports the refusal instead of falling back. The data holds the result words
        // of the attempt just made, or nothing if the form was already known to be refused.
        first.result = OrvixSrv::PYXERR_DEVICE_SRVNOTSUPP;
        return first;
    }
    // Only the group word changes; handle, length and write data keep their places, so the buffer
    // can be sent again as it is.
    for (std::size_t i = 0; i < n; ++i) write_u32(request.data() + i * 12, kValueByHandleGroup);
    return sum_write(n, request);
}

// Decides whether a request goes out whole or in halves. It calls split_sum(), which calls back
// here for each half, so every piece meets the same checks until it fits or consists of one entry.
PyxReply PyxConnection::send_sum_limited(uint32_t issued, uint32_t n, std::span<uint8_t const> request,
                                         uint64_t read_length, uint32_t group, uint64_t sub_request_limit) {
    // Nothing to send counts as success with empty data.
    if (n == 0 || request.empty()) return {};
    if (is_sum_group(group)) {
        // The headers must be complete before their words are read below; the write data is
        // checked later, where it is used.
        if (request.size() < entry_size(group) * n) return refused(OrvixSrv::HMI_PYX_E_INVALID_PARAMETER);
        // An entry that asks for more than any request may is refused as a whole: answering it in place would
        // need a buffer of its size all the same.
        if (group != kSumWriteGroup) {
            for (std::size_t i = 0; i < n; ++i) {
                if (word(request, i * entry_size(group) + 8) > kMaxResponseSize) {
                    return refused(OrvixSrv::HMI_PYX_E_REQUEST_TOO_LARGE);
                }
            }
        }
    }
    // A single read that is too large is refused outright only if it was the caller's whole
    // request. As a piece of a larger one it goes on to send_single(), which puts the error in the
    // entry's own result word, so its neighbours still get their data.
    if (n == 1 && above_response_limit(read_length) && (group != kSumReadGroup || issued == 1)) {
        return refused(OrvixSrv::HMI_PYX_E_REQUEST_TOO_LARGE);
    }
    if (n > 1) {
        // A runtime known to refuse sum requests gets its entries one by one at once.
        if (runtime_) sum_supported_ = runtime_->sum_requests_supported.load();
        // A limit of 1 makes every request with more than one entry split down to single entries,
        // which send_sum() turns into plain calls.
        if (!sum_supported_ && is_sum_group(group)) sub_request_limit = 1;
        // With a limit of 500, 1200 entries become two pieces of 600 and then four of 300.
        if (above_response_limit(read_length) || n > sub_request_limit) {
            return split_sum(issued, n, request, read_length, group, sub_request_limit);
        }
        uint64_t const new_handles_limit = static_cast<uint64_t>(limits_.new_handles_limit);
        if (group == kSumReadWriteGroup && n > new_handles_limit) {
            uint64_t handles = 0;
            for (std::size_t i = 0; i < n; ++i) {
                // Counts only entries that ask for a handle by name and stops at the first one
                // over the limit: with a limit of 2, the third one causes the split. The halves
                // are counted afresh.
                if (word(request, i * 16) == kHandleByNameGroup && ++handles > new_handles_limit) {
                    return split_sum(issued, n, request, read_length, group, sub_request_limit);
                }
            }
        }
    }
    PyxReply reply = send_sum(n, request, read_length, group);
    // Each half may run out of memory and be halved again; a single entry cannot be divided, so
    // its error is returned.
    if (reply.result == OrvixSrv::PYXERR_DEVICE_NOMEMORY && n >= 2) {
        return split_sum(issued, n, request, read_length, group, sub_request_limit);
    }
    if (reply.result == OrvixSrv::PYXERR_DEVICE_SRVNOTSUPP) {
        // Both flags are cleared before sending again, because send_sum() reads the shared one and
        // would otherwise repeat the refused form.
        sum_supported_ = false;
        if (runtime_) runtime_->sum_requests_supported.exchange(false);
        // With the flag now cleared, this second call takes the plain path in send_single().
        if (n == 1) return send_sum(n, request, read_length, group);
        return split_sum(issued, n, request, read_length, group, 1);
    }
    return reply;
}

PyxReply PyxConnection::send_sum(uint32_t n, std::span<uint8_t const> request, uint64_t read_length, uint32_t group) {
    if (runtime_) sum_supported_ = runtime_->sum_requests_supported.load();
    // A lone entry needs no sum request when the runtime refuses them. A lone read above the limit
    // also goes this way, to get its error as an entry result.
    if (n == 1 && is_sum_group(group) &&
        (!sum_supported_ || (group == kSumReadGroup && above_response_limit(read_length)))) {
        return send_single(request, read_length, group);
    }
    if (read_length > kMaxResponseSize) return refused(OrvixSrv::HMI_PYX_E_REQUEST_TOO_LARGE);
    PyxReply reply;
    reply.data.resize(read_length);
    uint32_t bytes = kCountUnset;
    reply.result = normalized_result(
        PyxSyncReadWriteReqEx2(port_, &address_, group, n, static_cast<uint32_t>(read_length), reply.data.data(),
                               static_cast<uint32_t>(request.size()), request.data(), &bytes));
    // A count that was not set, or that is larger than the reply, tells nothing: the reply is empty.
    reply.data.resize(bytes > read_length ? 0 : bytes);
    return reply;
}

// Carries out one entry as a plain call and shapes the answer like a sum reply with one entry, so
// that split_sum() can join it with the others. The entry's result goes into the data, not into
// the reply's own result.
PyxReply PyxConnection::send_single(std::span<uint8_t const> request, uint64_t read_length, uint32_t group) {
    uint32_t const index_group = word(request, 0);
    uint32_t const index_offset = word(request, 4);
    uint32_t const length = word(request, 8);
    PyxReply reply;
    uint32_t entry_result = 0;
    if (group == kSumReadGroup) {
        std::vector<uint8_t> data;
        if (above_response_limit(read_length)) {
            entry_result = OrvixSrv::HMI_PYX_E_REQUEST_TOO_LARGE;
        } else {
            PyxReply const plain = read(index_group, index_offset, length);
            entry_result = plain.result;
            data = plain.data;
        }
        // A failed or short read still takes up its full length in zeros, since the caller finds
        // later entries by adding up the requested lengths. A failed read of 8 bytes gives 12: the
        // result word and 8 zeros.
        data.resize(length, 0);
        append_word(reply.data, entry_result);
        reply.data.insert(reply.data.end(), data.begin(), data.end());
        if (read_length <= kMaxResponseSize) reply.data.resize(read_length, 0);
    } else if (group == kSumWriteGroup) {
        // The subtraction cannot wrap, because send_sum_limited() has already made sure of the
        // 12-byte header.
        if (request.size() - 12 < length) return refused(OrvixSrv::HMI_PYX_E_INVALID_PARAMETER);
        entry_result = normalized_result(
            PyxSyncWriteReqEx(port_, &address_, index_group, index_offset, length, request.data() + 12));
        append_word(reply.data, entry_result);
        if (read_length <= kMaxResponseSize) reply.data.resize(read_length, 0);
    } else {
        uint32_t const write_length = word(request, 12);
        // The header of 16 bytes was checked by send_sum_limited(), so only the write data behind
        // it remains to be compared.
        if (request.size() - 16 < write_length) return refused(OrvixSrv::HMI_PYX_E_INVALID_PARAMETER);
        std::vector<uint8_t> buffer;
        if (length > kMaxResponseSize) {
            entry_result = OrvixSrv::HMI_PYX_E_REQUEST_TOO_LARGE;
        } else {
            buffer.resize(length);
            uint32_t bytes = kCountUnset;
            entry_result =
                normalized_result(PyxSyncReadWriteReqEx2(port_, &address_, index_group, index_offset, length,
                                                         buffer.data(), write_length, request.data() + 16, &bytes));
            buffer.resize(bytes > length ? 0 : bytes);
        }
        // Unlike a read, this reply states its byte count and is not padded: 80 bytes asked for
        // and 5 returned give 4 + 4 + 5 = 13.
        append_word(reply.data, entry_result);
        append_word(reply.data, static_cast<uint32_t>(buffer.size()));
        reply.data.insert(reply.data.end(), buffer.begin(), buffer.end());
    }
    // Other entry errors leave the overall result at 0, so callers have to look at the result
    // words.
    reply.result = is_connection_failure(entry_result) ? entry_result : 0;
    return reply;
}

// Sends both halves and joins their replies. Callers pass at least two entries, so neither half is
// empty.
PyxReply PyxConnection::split_sum(uint32_t issued, uint32_t n, std::span<uint8_t const> request, uint64_t read_length,
                                  uint32_t group, uint64_t sub_request_limit) {
    if (!is_sum_group(group)) return send_sum(n, request, read_length, group);
    // An odd count leaves the larger half second: 5 entries become 2 and 3.
    uint32_t const first_count = n / 2;
    uint32_t const second_count = n - first_count;
    std::size_t const header = entry_size(group);
    std::span<uint8_t const> const first_entries = request.subspan(0, first_count * header);
    std::span<uint8_t const> const second_entries = request.subspan(first_count * header, second_count * header);
    // Write data lies behind all n headers; for reads this part is not used.
    std::span<uint8_t const> const data = request.subspan(n * header);

    // The bytes of the first piece's entries: read lengths (0xF080), write lengths (0xF081, 0xF082).
    uint64_t first_lengths = 0;
    uint64_t first_reads = 0;
    for (std::size_t i = 0; i < first_count; ++i) {
        // The sum of the write lengths marks where the second half's data begins, as the data lies
        // in entry order.
        first_lengths += word(request, i * header + (group == kSumReadWriteGroup ? 12 : 8));
        first_reads += word(request, i * header + 8);
    }
    PyxReply first;
    PyxReply second;
    PyxReply reply;
    if (group == kSumReadGroup) {
        // Reads of 4, 8 and 2 bytes expect 26 in all. The first piece takes 4 + 4 = 8, which
        // leaves 18 for the second: two result words and 10 bytes.
        uint64_t const first_length = first_reads + 4ull * first_count;
        // A read length too small for the first piece gives 0 here instead of wrapping.
        uint64_t const second_length = read_length > first_length ? read_length - first_length : 0;
        first = send_sum_limited(issued, first_count, first_entries, first_length, group, sub_request_limit);
        second = send_sum_limited(issued, second_count, second_entries, second_length, group, sub_request_limit);
        append_part(reply.data, first.data, 0, 4ull * first_count);
        append_part(reply.data, second.data, 0, 4ull * second_count);
        // The first piece's data is padded to its full length, because the second piece's data
        // must start at a fixed offset behind it.
        append_part(reply.data, first.data, 4ull * first_count, first_length - 4ull * first_count);
        append_rest(reply.data, second.data, 4ull * second_count);
    } else {
        if (data.size() < first_lengths) return refused(OrvixSrv::HMI_PYX_E_INVALID_PARAMETER);
        // In the original buffer the other half's headers or data lie between a half's own headers
        // and its data, so each half is copied into a contiguous request.
        std::vector<uint8_t> first_request(first_entries.begin(), first_entries.end());
        first_request.insert(first_request.end(), data.begin(),
                             data.begin() + static_cast<std::ptrdiff_t>(first_lengths));
        std::vector<uint8_t> second_request(second_entries.begin(), second_entries.end());
        second_request.insert(second_request.end(), data.begin() + static_cast<std::ptrdiff_t>(first_lengths),
                              data.end());
        if (group == kSumWriteGroup) {
            first = send_sum_limited(issued, first_count, first_request, 4ull * first_count, group, sub_request_limit);
            second =
                send_sum_limited(issued, second_count, second_request, 4ull * second_count, group, sub_request_limit);
            append_part(reply.data, first.data, 0, 4ull * first_count);
            append_part(reply.data, second.data, 0, 4ull * second_count);
        } else {
            uint64_t const first_length = first_reads + 8ull * first_count;
            uint64_t const second_length = read_length > first_length ? read_length - first_length : 0;
            first = send_sum_limited(issued, first_count, first_request, first_length, group, sub_request_limit);
            second = send_sum_limited(issued, second_count, second_request, second_length, group, sub_request_limit);
            append_part(reply.data, first.data, 0, 8ull * first_count);
            append_part(reply.data, second.data, 0, 8ull * second_count);
            // No padding here: the counts in the pairs tell where each entry's bytes end, and
            // zeros in between would shift the ones that follow.
            append_rest(reply.data, first.data, 8ull * first_count);
            append_rest(reply.data, second.data, 8ull * second_count);
        }
    }
    // The second half is sent even when the first failed; if both fail, the first one's code is
    // reported.
    reply.result = first.result != 0 ? first.result : second.result;
    return reply;
}

}  // namespace OrvixPyx
