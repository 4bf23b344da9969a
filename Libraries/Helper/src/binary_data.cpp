/*
 * Holds a body as bytes in memory, with optional headers and an optional byte range. The body
 * setters replace the whole buffer, while headers come into being on first use. A stored range is
 * checked against a given size and then turned into inclusive first and last positions.
 */
#include "Helper/binary_data.h"

#include <algorithm>
#include <exception>

#include <OrvixSrv/Views.h>

namespace OrvixSrv {

void BinaryData::add_header(char const* name, char const* value) {
    if (!headers_) headers_.emplace();
    ValueType const type = headers_->type();
    // `set_headers` stores a value of whatever type it is given, so one without named members
    // becomes a Map before the insert.
    if (type != ValueType::Map && type != ValueType::Struct) headers_->set_type(ValueType::Map);
    // insert leaves an existing member alone, so the first value given for a name counts.
    headers_->get_object().insert(name != nullptr ? name : "", value != nullptr ? value : "");
}

void BinaryData::set_data(std::size_t size, void const* data) {
    auto const* const bytes = static_cast<uint8_t const*>(data);
    if (bytes == nullptr) size = 0;
    body_.assign(bytes, bytes + size);
}

// The new body is zero-filled; when the memory cannot be had, the body is left empty and the
// result is null.
uint8_t* BinaryData::allocate(uint64_t size) {
    try {
        body_.assign(static_cast<std::size_t>(size), 0);
    } catch (std::exception const&) {
        body_.clear();
        return nullptr;
    }
    return data();
}

void BinaryData::assign(uint8_t const* data, uint64_t size) {
    if (data == nullptr || size == 0) {
        body_.clear();
        return;
    }
    body_.assign(data, data + size);
}

void BinaryData::set_headers(Value const& headers) {
    if (headers_) {
        *headers_ = headers;
    } else {
        headers_.emplace(headers);
    }
}

bool range_valid_for(File::ByteRange const& range, int64_t size) noexcept {
    if (range.has_first && range.has_last) {
        return range.first >= 0 && range.first <= range.last && range.first <= size;
    }
    if (range.has_first) {
        return range.first >= 0;
    }
    // Without a first position, `last` counts bytes from the end; the upper bound keeps `size -
    // last` in `resolve_range` from going negative.
    return range.has_last && range.last >= 1 && range.last <= size;
}

std::optional<std::pair<uint64_t, uint64_t>> BinaryData::resolve_range(int64_t size) const noexcept {
    if (!range_ || size <= 0 || !range_valid_for(*range_, size)) {
        return std::nullopt;
    }
    auto const last_byte = static_cast<uint64_t>(size - 1);
    if (!range_->has_first) {
        return std::pair{static_cast<uint64_t>(size - range_->last), last_byte};
    }
    // Ends past the body are clamped: for size 100, 10 to 500 gives 10 to 99, and a suffix of 30
    // gave 70 to 99 above.
    uint64_t const first = std::min(static_cast<uint64_t>(range_->first), last_byte);
    uint64_t const last = range_->has_last ? std::min(static_cast<uint64_t>(range_->last), last_byte) : last_byte;
    return std::pair{first, last};
}

}  // namespace OrvixSrv
