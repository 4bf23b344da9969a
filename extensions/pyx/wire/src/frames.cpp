/*
 * Turns requests and replies into byte frames and back. Encoding appends a header whose length is
 * still zero, then the body fields in wire order, and at the end writes the true length over the
 * zero. Decoding moves a bounds-checked reader over a whole frame, header first and then the same
 * fields in the same order, and succeeds only when the last byte is used up. The length that
 * encoding patches in is also what frame_size reads to tell how many bytes make up the frame.
 */
#include "pyx_wire/frames.h"

#include <cstring>

namespace ZtPyx::Wire {

namespace {

// Appends to a vector it holds by reference, so the vector must outlive it. Numbers are split by
// shifts, which makes the output independent of the host's byte order.
class Writer {
public:
    explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
    void u8(uint8_t value) { out_.push_back(value); }
    void u16(uint16_t value) { little(value, 2); }
    void u32(uint32_t value) { little(value, 4); }
    void bytes(uint8_t const* data, std::size_t size) { out_.insert(out_.end(), data, data + size); }

private:
    // The lowest byte goes out first: 851 (0x0353) with a count of 2 becomes 53 03.
    void little(uint32_t value, int count) {
        for (int i = 0; i < count; ++i) out_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    std::vector<uint8_t>& out_;
};

// A read that would pass the end returns false and leaves both the position and the output as they
// were, so calls can be chained with &&. The bytes are borrowed and must outlive the reader.
class Reader {
public:
    explicit Reader(std::span<uint8_t const> data) : data_(data) {}
    bool u8(uint8_t& value) {
        return take(1, [&](uint8_t const* p) { value = p[0]; });
    }
    bool u16(uint16_t& value) {
        return take(2, [&](uint8_t const* p) { value = static_cast<uint16_t>(p[0] | p[1] << 8); });
    }
    bool u32(uint32_t& value) {
        return take(4, [&](uint8_t const* p) {
            value = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
                    static_cast<uint32_t>(p[3]) << 24;
        });
    }
    bool bytes(uint8_t* out, std::size_t size) {
        return take(size, [&](uint8_t const* p) { std::memcpy(out, p, size); });
    }
    bool vector(std::vector<uint8_t>& out, std::size_t size) {
        // at_ never passes the end, so this subtraction cannot wrap, while at_ + size could where
        // size_t has 32 bits. Testing before assign also keeps a false length from allocating
        // anything.
        if (size > data_.size() - at_) return false;
        out.assign(data_.begin() + static_cast<std::ptrdiff_t>(at_),
                   data_.begin() + static_cast<std::ptrdiff_t>(at_ + size));
        at_ += size;
        return true;
    }
    bool at_end() const { return at_ == data_.size(); }

private:
    template <typename F>
    bool take(std::size_t size, F&& read) {
        if (size > data_.size() - at_) return false;
        read(data_.data() + at_);
        at_ += size;
        return true;
    }
    std::span<uint8_t const> data_;
    std::size_t at_ = 0;
};

void write_header(Writer& writer, uint32_t body_size, uint32_t invoke_id, Command command, uint16_t flags) {
    writer.u32(body_size);
    writer.u32(invoke_id);
    writer.u16(static_cast<uint16_t>(command));
    writer.u16(flags);
}

// Needs a frame that already holds its header. A request with 4 data bytes is 44 bytes long, so 32
// is stored, as 20 00 00 00.
void patch_body_size(std::vector<uint8_t>& frame) {
    uint32_t const body = static_cast<uint32_t>(frame.size() - kHeaderSize);
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(body >> (8 * i));
}

bool known_command(uint16_t command) {
    return command >= static_cast<uint16_t>(Command::Open) && command <= static_cast<uint16_t>(Command::DeviceInfo);
}

// The header of a whole frame; the reader is left at the start of the body.
bool read_header(std::span<uint8_t const> frame, Reader& reader, uint32_t& invoke_id, Command& command,
                 uint16_t& flags) {
    uint32_t body_size = 0;
    uint16_t command_number = 0;
    if (!reader.u32(body_size) || !reader.u32(invoke_id) || !reader.u16(command_number) || !reader.u16(flags)) {
        return false;
    }
    // The announced length must match the bytes at hand exactly, so a frame with a piece missing
    // or with the start of the next one attached is refused here.
    if (body_size > kMaxBodySize || frame.size() != kHeaderSize + body_size || !known_command(command_number)) {
        return false;
    }
    command = static_cast<Command>(command_number);
    return true;
}

}  // namespace

std::vector<uint8_t> encode(Request const& request) {
    std::vector<uint8_t> frame;
    // The fixed request fields take 28 bytes, so 32 is enough to keep the appends below from
    // reallocating.
    frame.reserve(kHeaderSize + 32 + request.data.size());
    Writer writer(frame);
    write_header(writer, 0, request.invoke_id, request.command, 0);
    writer.bytes(request.target.net_id, 6);
    writer.u16(request.target.port);
    writer.u32(request.index_group);
    writer.u32(request.index_offset);
    writer.u32(request.read_length);
    writer.u16(request.pyx_state);
    writer.u16(request.device_state);
    writer.u32(static_cast<uint32_t>(request.data.size()));
    writer.bytes(request.data.data(), request.data.size());
    patch_body_size(frame);
    return frame;
}

std::vector<uint8_t> encode(Reply const& reply) {
    std::vector<uint8_t> frame;
    // A longer name is cut to its first 254 bytes, because decode refuses a reply that announces
    // more.
    std::size_t const name_size = reply.name.size() < kMaxNameSize ? reply.name.size() : kMaxNameSize;
    frame.reserve(kHeaderSize + 32 + name_size + reply.data.size());
    Writer writer(frame);
    write_header(writer, 0, reply.invoke_id, reply.command, reply.flags);
    // The sign survives the cast: -1 travels as FF FF FF FF and decode casts it back.
    writer.u32(static_cast<uint32_t>(reply.result));
    writer.u16(reply.pyx_state);
    writer.u16(reply.device_state);
    writer.u8(reply.version);
    writer.u8(reply.revision);
    writer.u16(reply.build);
    writer.bytes(reply.net_id, 6);
    writer.u16(static_cast<uint16_t>(name_size));
    writer.bytes(reinterpret_cast<uint8_t const*>(reply.name.data()), name_size);
    writer.u32(static_cast<uint32_t>(reply.data.size()));
    writer.bytes(reply.data.data(), reply.data.size());
    patch_body_size(frame);
    return frame;
}

std::optional<std::size_t> frame_size(std::span<uint8_t const> prefix) {
    if (prefix.size() < 4) return std::nullopt;
    uint32_t const body = static_cast<uint32_t>(prefix[0]) | static_cast<uint32_t>(prefix[1]) << 8 |
                          static_cast<uint32_t>(prefix[2]) << 16 | static_cast<uint32_t>(prefix[3]) << 24;
    // 0 cannot be mistaken for a real size, since even an empty body gives 12.
    if (body > kMaxBodySize) return 0;
    return kHeaderSize + body;
}

bool decode(std::span<uint8_t const> frame, Request& request) {
    Reader reader(frame);
    uint16_t flags = 0;
    uint32_t data_size = 0;
    if (!read_header(frame, reader, request.invoke_id, request.command, flags)) return false;
    // The chain follows the wire order and stops at the first failure, so data_size is set before
    // it serves as a length. After a failure the request may be partly overwritten.
    bool const read =
        reader.bytes(request.target.net_id, 6) && reader.u16(request.target.port) && reader.u32(request.index_group) &&
        reader.u32(request.index_offset) && reader.u32(request.read_length) && reader.u16(request.pyx_state) &&
        reader.u16(request.device_state) && reader.u32(data_size) && reader.vector(request.data, data_size);
    // Bytes left over after the data mean that the inner length and the header's disagree.
    return read && reader.at_end();
}

bool decode(std::span<uint8_t const> frame, Reply& reply) {
    Reader reader(frame);
    uint32_t result = 0;
    uint16_t name_size = 0;
    uint32_t data_size = 0;
    if (!read_header(frame, reader, reply.invoke_id, reply.command, reply.flags)) return false;
    std::vector<uint8_t> name;
    // The name's length is checked before the name is read, so 255 ends the chain even when the
    // bytes are there.
    bool const read = reader.u32(result) && reader.u16(reply.pyx_state) && reader.u16(reply.device_state) &&
                      reader.u8(reply.version) && reader.u8(reply.revision) && reader.u16(reply.build) &&
                      reader.bytes(reply.net_id, 6) && reader.u16(name_size) && name_size <= kMaxNameSize &&
                      reader.vector(name, name_size) && reader.u32(data_size) && reader.vector(reply.data, data_size);
    if (!read || !reader.at_end()) return false;
    // Result and name are set only on success; the other fields may have changed even when false
    // is returned.
    reply.result = static_cast<int32_t>(result);
    reply.name.assign(name.begin(), name.end());
    return true;
}

}  // namespace ZtPyx::Wire
