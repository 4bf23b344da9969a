/*
 * Registers a callback object with a device server and answers the requests that come in through
 * it from a table of status records. A request takes the shared lock, checks that the server is
 * connected, has a reply of result and bytes built, and sends it through the answer interface. The
 * callback's return value tells only whether an answer was sent; a refusal travels inside the
 * answer. connect, disconnect and the table swap take the exclusive lock, so neither the table nor
 * the answer interface changes under a running request.
 */
#include "status_server.h"

#include <new>
#include <utility>

#include "Helper/json_text.h"
#include "OrvixSrv/Views.h"
#include "pyx/pyx_result_codes.h"
#include "status_fields.h"

namespace OrvixSrv {

namespace {

// The answer code of a served request.
constexpr uint32_t kAnswerOk = 0;

// The callbacks, connect and disconnect return results in this signed COM form, where a failure is
// negative; answers to a client carry the plain code.
constexpr int32_t kNotConnected = pyx_com_form(PYXERR_DEVICE_INVALIDSTATE);
// A library without a device server, or a registration that handed back no answer interface.
constexpr int32_t kNoDeviceServer = pyx_com_form(PYXERR_DEVICE_SRVNOTSUPP);
constexpr int32_t kNoAnswerInterface = pyx_com_form(PYXERR_DEVICE_NOINTERFACE);

// The data stays empty, which bytes_of and length_of turn into a null pointer and length 0.
StatusReply failure(uint32_t result) { return {result, {}}; }

// The answer is the text and NUL bytes up to the read length, which must leave room for one NUL at least.
StatusReply text_reply(std::string text, int32_t read_length) {
    // A text of 5 bytes needs a read length of 6 or more; a read length of 10 pads it with 5 NULs.
    // The sign is tested first, because a negative length cast to size_t would pass as a huge one.
    if (read_length <= 0 || read_length > kStatusServerMaxReadLength ||
        static_cast<std::size_t>(read_length) <= text.size()) {
        return failure(PYXERR_DEVICE_INVALIDSIZE);
    }
    text.resize(static_cast<std::size_t>(read_length), '\0');
    return {kAnswerOk, std::move(text)};
}

// The answer is the string list and zero bytes up to the read length, which must hold the count at least.
StatusReply list_reply(std::string list, int32_t read_length) {
    // Unlike a text, a list may fill the read length exactly, since each element already ends in
    // its own NUL. The names "a" and "bc" take 4 + 2 + 3 = 9 bytes, so 9 is accepted and 8
    // refused.
    if (read_length < 4 || read_length > kStatusServerMaxReadLength ||
        static_cast<std::size_t>(read_length) < list.size()) {
        return failure(PYXERR_DEVICE_INVALIDSIZE);
    }
    list.resize(static_cast<std::size_t>(read_length), '\0');
    return {kAnswerOk, std::move(list)};
}

// Fixed-size fields are neither padded nor cut: the client must ask for exactly the field's size,
// such as 1 for a bool or 16 for a version.
StatusReply fixed_reply(std::string bytes, int32_t read_length) {
    if (read_length < 0 || static_cast<std::size_t>(read_length) != bytes.size()) {
        return failure(PYXERR_DEVICE_INVALIDSIZE);
    }
    return {kAnswerOk, std::move(bytes)};
}

std::string string_list_of(ConstValueRef list) {
    std::string out;
    encode_string_list(out, list);
    return out;
}

// Tests for the member before indexing; an absent one becomes an unbound reference, which encodes
// as the count 0 and not as a failure.
std::string list_member(ConstValueRef record, char const* name) {
    return string_list_of(record.contains(name) ? record[name] : ConstValueRef());
}

std::string version_member(ConstValueRef record, char const* name) {
    std::string out;
    append_status_version(out, parse_status_version(record_text(record, name)));
    return out;
}

std::string byte_of(bool value) { return std::string(1, value ? '\1' : '\0'); }

StatusReply field_reply(ConstValueRef record, uint32_t index_offset, int32_t read_length) {
    std::string bytes;
    // StatusField has uint32_t as its underlying type, so casting any offset a client sends is
    // well defined. A value without a case leaves the switch and is refused below as an invalid
    // offset.
    switch (static_cast<StatusField>(index_offset)) {
    case StatusField::Record: return text_reply(Json::to_string(record), read_length);
    case StatusField::Architecture: return text_reply(record_text(record, "architecture"), read_length);
    case StatusField::CreatorMode: return fixed_reply(byte_of(record_bool(record, "creatorMode")), read_length);
    // The pid is read as a 32-bit number but answered in 8 bytes, while the state below takes 4.
    // Changing either width changes the read length clients must pass.
    case StatusField::Pid: append_int64(bytes, record_int(record, "pid")); return fixed_reply(bytes, read_length);
    case StatusField::ProductVersion: return fixed_reply(version_member(record, "productVersion"), read_length);
    case StatusField::ProjectName: return text_reply(record_text(record, "projectName"), read_length);
    case StatusField::ProjectVersion: return fixed_reply(version_member(record, "projectVersion"), read_length);
    case StatusField::PublishInProgress:
        return fixed_reply(byte_of(record_bool(record, "publishInProgress")), read_length);
    case StatusField::ServiceMode: return fixed_reply(byte_of(record_bool(record, "serviceMode")), read_length);
    case StatusField::ServiceName: return text_reply(record_text(record, "serviceName"), read_length);
    case StatusField::State: append_int32(bytes, record_int(record, "state")); return fixed_reply(bytes, read_length);
    case StatusField::Version: return fixed_reply(version_member(record, "version"), read_length);
    case StatusField::Endpoints: return list_reply(list_member(record, "endpoints"), read_length);
    case StatusField::ForceAuthEndpoints: return list_reply(list_member(record, "forceAuthEndpoints"), read_length);
    case StatusField::ServerTimeText: return text_reply(server_time_text(record), read_length);
    case StatusField::ServerTimeNanoseconds:
        append_int64(bytes, server_time_nanoseconds(record));
        return fixed_reply(bytes, read_length);
    }
    return failure(PYXERR_DEVICE_INVALIDOFFSET);
}

// The service name of a read-write request: the write data up to its first NUL.
std::string requested_name(int32_t write_length, uint8_t const* write_data) {
    // A write length above 0x7FFFFFFF arrives here negative after the caller's cast and counts as
    // no name.
    if (write_data == nullptr || write_length <= 0) return {};
    char const* const chars = reinterpret_cast<char const*>(write_data);
    // The view is bounded by the write length, so data without a NUL is taken whole and not read
    // past its end. The 7 bytes "abc", NUL, "xyz" give "abc".
    std::string_view const data(chars, static_cast<std::size_t>(write_length));
    return std::string(data.substr(0, data.find('\0')));
}

// Points into the reply's own string, so the reply must outlive the answer call that receives the
// pointer.
uint8_t const* bytes_of(StatusReply const& reply) {
    return reply.result == kAnswerOk ? reinterpret_cast<uint8_t const*>(reply.data.data()) : nullptr;
}

uint32_t length_of(StatusReply const& reply) {
    return reply.result == kAnswerOk ? static_cast<uint32_t>(reply.data.size()) : 0;
}

}  // namespace

Server::Server(PyxDeviceServerFactory factory) : factory_(std::move(factory)) {}

// Ends a registration that is still active, so that the device server does not keep calling an
// object that is gone. Without one, disconnect merely returns its error, which is ignored here.
Server::~Server() { disconnect(); }

void Server::set_product_version(std::string text) {
    WriterLock lock(lock_);
    product_version_ = std::move(text);
}

// The exclusive lock is held through creation and registration, so a request arriving early from
// another thread waits until the outcome is stored. add_ref and release take no lock and may be
// called by the device server during registration.
int32_t Server::connect(uint16_t port) {
    WriterLock lock(lock_);
    if (device_server_ != nullptr) return kNotConnected;
    IPyxDeviceServer* server = nullptr;
    int32_t const created = factory_ ? factory_(&server) : kNoDeviceServer;
    // Keeps the factory's own failure code; a success that delivers no object is reported as a
    // missing device server. The state is left as it was, and a later connect may try again.
    if (created < 0 || server == nullptr) return created < 0 ? created : kNoDeviceServer;
    answer_ = nullptr;
    IPyxAsyncAnswer* answer = nullptr;
    int32_t registered = server->register_port(port, this, &answer);
    if (registered >= 0 && answer == nullptr) registered = kNoAnswerInterface;
    // Covers a refused registration as well as a successful one without an answer interface. The
    // created device server is released here, because device_server_ was not set and disconnect
    // would not find it.
    if (registered < 0) {
        server->release();
        state_.exchange(State::RegistrationFailed);
        return registered;
    }
    // Stored only after full success: a non-null device_server_ is what makes a second connect
    // fail and disconnect release.
    device_server_ = server;
    answer_ = answer;
    state_.exchange(State::Connected);
    return 0;
}

int32_t Server::disconnect() {
    WriterLock lock(lock_);
    if (device_server_ == nullptr) return kNotConnected;
    // The answer interface belongs to the device server and goes with it.
    answer_ = nullptr;
    // Clears the member before releasing, so a second disconnect finds null and does not release
    // twice. The exclusive lock has already waited for running requests, so none of them is still
    // using the answer interface.
    std::exchange(device_server_, nullptr)->release();
    state_.exchange(State::Disconnected);
    return 0;
}

void Server::set_status(std::vector<Value> const& records) {
    std::map<std::string, Value> table;
    for (Value const& record : records) {
        ValueType const type = record.type();
        // The type is tested first, so that contains is asked only of maps and structs. An unfit
        // record is skipped without affecting the others.
        if ((type != ValueType::Map && type != ValueType::Struct) || !record.contains("serviceName")) continue;
        ConstValueRef const name = record["serviceName"];
        if (name.type() != ValueType::String) continue;
        table.insert_or_assign(std::string(name.get_string()), record);
    }
    // Built before the lock, so that no answer waits for the copies.
    WriterLock lock(lock_);
    // After the swap the local table holds the old records. It was declared before the lock and is
    // therefore destroyed after it, so freeing them does not hold up requests either.
    table_.swap(table);
}

// Returns the record by value, because the pointer from find_locked is good only while the lock is
// held.
std::optional<Value> Server::find_status(std::string const& name) const {
    ReaderLock lock(lock_);
    Value const* const record = find_locked(name);
    if (record == nullptr) return std::nullopt;
    return *record;
}

Value Server::service_names() const {
    ReaderLock lock(lock_);
    return service_names_locked();
}

Server::State Server::state() const {
    ReaderLock lock(lock_);
    return state_.load();
}

// fetch_add gives the count before the change, hence the + 1; release subtracts 1 in the same way.
uint32_t Server::add_ref() noexcept { return references_.fetch_add(1) + 1; }

// Never destroys: the object's own reference keeps the count above 0 for its owner's lifetime.
uint32_t Server::release() noexcept { return references_.fetch_sub(1) - 1; }

bool Server::connected() const { return state_.load() == State::Connected && answer_ != nullptr; }

// The pointer leads into table_ and must not be used once the caller gives up the lock, as the
// next set_status discards the entry.
Value const* Server::find_locked(std::string const& name) const {
    auto const found = table_.find(name);
    return found == table_.end() ? nullptr : &found->second;
}

Value Server::service_names_locked() const {
    Value names;
    VectorView const list = ValueRef(names).ensure_vector();
    for (auto const& [name, record] : table_) {
        // A record under the empty name can be stored and found by find_status, but it is not
        // listed, since read_write_reply refuses an empty name.
        if (!name.empty()) list << Value(std::string_view(name));
    }
    return names;
}

StatusReply Server::read_reply(uint32_t index_group, uint32_t index_offset, int32_t read_length) const {
    // Field is a known group but needs a service name, which a plain read cannot carry, so it gets
    // a different code from an unknown group.
    if (index_group == static_cast<uint32_t>(StatusGroup::Field)) return failure(PYXERR_DEVICE_INVALIDACCESS);
    if (index_group != static_cast<uint32_t>(StatusGroup::Services)) return failure(PYXERR_DEVICE_SRVNOTSUPP);
    // Offset 1: the names as JSON text; offset 2: as a string list.
    if (index_offset == 1) return text_reply(Json::to_string(service_names_locked()), read_length);
    if (index_offset == 2) return list_reply(string_list_of(service_names_locked()), read_length);
    return failure(PYXERR_DEVICE_INVALIDOFFSET);
}

StatusReply Server::read_write_reply(uint32_t index_group, uint32_t index_offset, int32_t read_length,
                                     int32_t write_length, uint8_t const* write_data) const {
    // The mirror of read_reply: the name list takes no write data and is refused here. The order
    // of checks decides the code: group, then name, then record, then offset and length.
    if (index_group == static_cast<uint32_t>(StatusGroup::Services)) return failure(PYXERR_DEVICE_INVALIDACCESS);
    if (index_group != static_cast<uint32_t>(StatusGroup::Field)) return failure(PYXERR_DEVICE_SRVNOTSUPP);
    std::string const name = requested_name(write_length, write_data);
    if (name.empty()) return failure(PYXERR_DEVICE_INVALIDPARM);
    Value const* const record = find_locked(name);
    if (record == nullptr) return failure(PYXERR_DEVICE_NOTFOUND);
    return field_reply(*record, index_offset, read_length);
}

int32_t Server::write(PyxDeviceAddress const* address, uint32_t invoke_id, uint32_t, uint32_t, uint32_t,
                      uint8_t const*) {
    ReaderLock lock(lock_);
    if (!connected()) return kNotConnected;
    answer_->write_answer(address, invoke_id, PYXERR_DEVICE_SRVNOTSUPP);
    return 0;
}

int32_t Server::read(PyxDeviceAddress const* address, uint32_t invoke_id, uint32_t index_group, uint32_t index_offset,
                     uint32_t read_length) {
    ReaderLock lock(lock_);
    if (!connected()) return kNotConnected;
    StatusReply reply;
    try {
        // A read length above 0x7FFFFFFF turns negative in the cast (0xFFFFFFFF becomes -1), and
        // the reply builders refuse it as an invalid size.
        reply = read_reply(index_group, index_offset, static_cast<int32_t>(read_length));
    } catch (std::bad_alloc const&) {
        // Running out of memory becomes an answer, so the client is not left waiting and the
        // exception does not pass into the device server's code. This reply has no data to
        // allocate.
        reply = {PYXERR_DEVICE_NOMEMORY, {}};
    }
    answer_->read_answer(address, invoke_id, reply.result, length_of(reply), bytes_of(reply));
    return 0;
}

int32_t Server::read_write(PyxDeviceAddress const* address, uint32_t invoke_id, uint32_t index_group,
                           uint32_t index_offset, uint32_t read_length, uint32_t write_length,
                           uint8_t const* write_data) {
    ReaderLock lock(lock_);
    if (!connected()) return kNotConnected;
    StatusReply reply;
    try {
        reply = read_write_reply(index_group, index_offset, static_cast<int32_t>(read_length),
                                 static_cast<int32_t>(write_length), write_data);
    } catch (std::bad_alloc const&) {
        reply = {PYXERR_DEVICE_NOMEMORY, {}};
    }
    answer_->read_write_answer(address, invoke_id, reply.result, length_of(reply), bytes_of(reply));
    return 0;
}

int32_t Server::write_control(PyxDeviceAddress const* address, uint32_t invoke_id, uint16_t, uint16_t, uint32_t,
                              uint8_t const*) {
    ReaderLock lock(lock_);
    if (!connected()) return kNotConnected;
    answer_->write_control_answer(address, invoke_id, PYXERR_DEVICE_SRVNOTSUPP);
    return 0;
}

int32_t Server::read_state(PyxDeviceAddress const* address, uint32_t invoke_id) {
    ReaderLock lock(lock_);
    if (!connected()) return kNotConnected;
    // Reports the run state with device state 0 whenever connected, whatever the table holds.
    answer_->read_state_answer(address, invoke_id, kAnswerOk, kPyxStateRun, 0);
    return 0;
}

int32_t Server::read_device_info(PyxDeviceAddress const* address, uint32_t invoke_id) {
    ReaderLock lock(lock_);
    if (!connected()) return kNotConnected;
    uint32_t result = kAnswerOk;
    std::u16string name;
    PyxDeviceVersion version;
    try {
        name = kStatusServerDeviceName;
        StatusVersion const product = parse_status_version(product_version_);
        // The casts lose nothing, as parsing limits major and minor to 255 and build to 65535. The
        // minor number goes into revision, and the fourth number is dropped: 3.1.4024.12 gives
        // version 3, revision 1, build 4024.
        version.version = static_cast<uint8_t>(product.major);
        version.revision = static_cast<uint8_t>(product.minor);
        version.build = static_cast<uint16_t>(product.build);
    } catch (std::bad_alloc const&) {
        result = PYXERR_DEVICE_NOMEMORY;
        // The name may already be set when parsing fails, so both are reset and the failure answer
        // carries no half-filled data.
        name.clear();
        version = {};
    }
    answer_->device_info_answer(address, invoke_id, result, name, version);
    return 0;
}

int32_t Server::add_notification(PyxDeviceAddress const* address, uint32_t invoke_id, uint32_t, uint32_t,
                                 PyxNotificationAttributes const&) {
    ReaderLock lock(lock_);
    if (!connected()) return kNotConnected;
    // Notifications are refused, so the handle is 0 and there is nothing for delete_notification
    // to remove.
    answer_->add_notification_answer(address, invoke_id, PYXERR_DEVICE_SRVNOTSUPP, 0);
    return 0;
}

int32_t Server::delete_notification(PyxDeviceAddress const* address, uint32_t invoke_id, uint32_t) {
    ReaderLock lock(lock_);
    if (!connected()) return kNotConnected;
    answer_->delete_notification_answer(address, invoke_id, PYXERR_DEVICE_SRVNOTSUPP);
    return 0;
}

// An incoming notification gets no answer, unlike the other requests; just the return value shows
// whether the server is connected.
int32_t Server::notification(PyxDeviceAddress const*, uint32_t, uint32_t, uint8_t const*) {
    ReaderLock lock(lock_);
    return connected() ? 0 : kNotConnected;
}

}  // namespace OrvixSrv
