/*
 * Answers one request frame at a time on behalf of a simulated router, its devices and their
 * runtimes. A frame enters through handle, which logs it, applies matching faults, finds the
 * target device and passes the request on by port, to the router's records, the system service's
 * records or a runtime. A sum request is taken apart into entries that are served one after
 * another and packed into a single reply. The world, the fault list and the call log share one
 * mutex: the public methods take it, and the private helpers count on it being held already.
 */
#include "simulator.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "Helper/encoding.h"
#include "Helper/json_text.h"
#include "pyx/pyx_result_codes.h"

namespace PyxSim {

using ZtPyx::Wire::Command;
using ZtPyx::Wire::Reply;
using ZtPyx::Wire::Request;

namespace {

// More entries than this in one sum request are refused before anything is allocated for them.
constexpr uint32_t kMaxSumEntries = 1u << 20;

// The router's records (index groups and offsets of port 1).
constexpr uint32_t kSystemData = 1;
constexpr uint32_t kSystemStatus = 1;
constexpr uint32_t kSystemStatusSize = 32;
// The count is written as four bytes at this offset, and the rest of the 32-byte status stays
// zero.
constexpr uint32_t kSystemStatusPortCount = 8;
constexpr uint32_t kPortData = 2;
constexpr uint32_t kAllPorts = 1;
// The entry ends with its name field: 16 + 32 = 48. Changing one of these sizes means changing the
// others.
constexpr uint32_t kPortEntrySize = 48;
constexpr uint32_t kPortEntryNumber = 4;
constexpr uint32_t kPortEntryName = 16;
constexpr uint32_t kRemotes = 3;
constexpr uint32_t kAllRemotes = 1;
constexpr uint32_t kRemoteCount = 2;
// The name takes bytes 16 to 47 and the six-byte net id bytes 52 to 57, which ends the record at
// 58. Bytes 48 to 51 stay zero, so even a name that fills its whole field is followed by a zero.
constexpr uint32_t kRouteRecordSize = 58;
constexpr uint32_t kRouteRecordName = 16;
constexpr uint32_t kRouteRecordNetId = 52;
constexpr uint32_t kNameFieldSize = 32;

// The system service's records (port 10000).
constexpr uint32_t kUserModeGroup = 700;
constexpr uint32_t kUserModeOffset = 10;
constexpr uint32_t kSystemVersionGroup = 0xA0;
constexpr uint32_t kSystemVersionSize = 8;

// Reported by the service ports that have no state of their own, which is those other than the
// system service.
constexpr uint16_t kStateRun = 5;

// Serves two purposes: it sends a read-write to sum_request, and inside sum_request it refuses
// entries that are sum requests themselves.
bool is_sum_group(uint32_t group) {
    return group == kSumReadGroup || group == kSumWriteGroup || group == kSumReadWriteGroup;
}

NetId net_id_of(ZtPyx::Wire::Target const& target) {
    NetId net_id;
    std::copy(std::begin(target.net_id), std::end(target.net_id), net_id.begin());
    return net_id;
}

// Does no bounds check, so at + 4 must not exceed the size of data. In sum_request the check of
// count * header guarantees this for each entry header.
uint32_t word_at(std::vector<uint8_t> const& data, std::size_t at) {
    return static_cast<uint32_t>(read_le(data.data() + at, 4));
}

// Shifting instead of copying memory gives little-endian bytes on any host: 0xF080 becomes 80 F0
// 00 00.
void append_word(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Cuts the name to the field but writes no terminator and no padding. The record must already be
// zero-filled and reach to the end of the field.
void put_name(std::vector<uint8_t>& record, std::size_t at, std::string const& bytes) {
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), kNameFieldSize), record.begin() + at);
}

}  // namespace

// Works in two stages, JSON first and then the world. A failure in either returns null, so a
// Simulator never exists without a world.
std::unique_ptr<Simulator> Simulator::from_text(std::string_view description, std::string& error) {
    OrvixSrv::Value parsed;
    OrvixSrv::ResultPair const read = OrvixSrv::Json::parse_into(description, parsed, "");
    if (read != OrvixSrv::ErrorValue::SUCCESS) {
        error = "the description is no JSON: " + std::string(read.text());
        return nullptr;
    }
    std::unique_ptr<World> world = load_world(parsed, error);
    if (!world) return nullptr;
    // The constructor is private, which rules out std::make_unique here.
    return std::unique_ptr<Simulator>(new Simulator(std::move(world)));
}

std::unique_ptr<Simulator> Simulator::from_file(std::string const& path, std::string& error) {
    // Binary mode hands the bytes to the parser as they are on disk, without line-end translation.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read '" + path + "'";
        return nullptr;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return from_text(text.str(), error);
}

// The order of adding matters: matching_fault takes the first fault that fits. Of two equal faults
// the earlier one is used up before the later one applies.
void Simulator::add_fault(Fault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
}

void Simulator::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

// Returns a copy made under the lock, so the caller can walk through it while other threads keep
// sending requests.
std::vector<LoggedCall> Simulator::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void Simulator::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

std::size_t Simulator::live_handles() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (std::unique_ptr<Device> const& device : world_->devices) {
        for (std::unique_ptr<Runtime> const& runtime : device->runtimes) count += runtime->live_handles();
    }
    return count;
}

// Finds the first fault of the kind whose set fields all agree with the request, and leaves its
// count alone; the caller calls use once the fault really applies. Group and offset are passed
// separately because a sum entry has its own. Where the caller passes nullopt, a fault that sets
// that field cannot match. The pointer leads into faults_, so it is valid only while the lock is
// held and the list is unchanged.
Fault* Simulator::matching_fault(FaultKind kind, Request const& request, std::optional<uint32_t> group,
                                 std::optional<uint32_t> offset) {
    NetId const net_id = net_id_of(request.target);
    for (Fault& fault : faults_) {
        // A used-up fault stays in the list with remaining 0 and is passed over here, while a
        // negative count never runs out.
        if (fault.kind != kind || fault.remaining == 0) continue;
        if (fault.net_id && *fault.net_id != net_id) continue;
        if (fault.port && *fault.port != request.target.port) continue;
        if (fault.command && *fault.command != request.command) continue;
        if (fault.group && (!group || *fault.group != *group)) continue;
        if (fault.offset && (!offset || *fault.offset != *offset)) continue;
        return &fault;
    }
    return nullptr;
}

void Simulator::use(Fault* fault) {
    // Only positive counts go down. A fault with remaining 2 applies twice and stops at 0, and one
    // with -1 stays at -1.
    if (fault->remaining > 0) --fault->remaining;
}

// The order of the stages decides what a test sees. The call is logged first, so dropped and
// failed requests show up in calls() too. Disconnect beats every later stage, Latency can combine
// with a Result fault or a normal answer, and Result ends the request before any device or runtime
// is touched.
Simulator::Outcome Simulator::handle(Request const& request) {
    std::lock_guard lock(mutex_);
    Outcome outcome;
    Reply& reply = outcome.reply;
    reply.command = request.command;
    reply.invoke_id = request.invoke_id;
    // Dropping half of the log at once keeps the costly shift of the vector rare: at 100000
    // entries the oldest 50000 go, and the next 50000 calls are plain appends.
    if (calls_.size() >= kMaxLoggedCalls) calls_.erase(calls_.begin(), calls_.begin() + kMaxLoggedCalls / 2);
    calls_.push_back({request.command, net_id_of(request.target), request.target.port, request.index_group,
                      request.index_offset, request.read_length, static_cast<uint32_t>(request.data.size())});

    std::optional<uint32_t> const group = request.index_group;
    std::optional<uint32_t> const offset = request.index_offset;
    // Opening a port is decided here alone, without looking up a device, so it succeeds unless an
    // Open fault matches. A fault without a code answers ERR_NOMEMORY, since 0 would read as
    // success.
    if (request.command == Command::Open) {
        if (Fault* const fault = matching_fault(FaultKind::Open, request, group, offset)) {
            use(fault);
            reply.result = static_cast<int32_t>(fault->code != 0 ? fault->code : uint32_t{OrvixSrv::ERR_NOMEMORY});
        }
        return outcome;
    }
    if (Fault* const fault = matching_fault(FaultKind::Disconnect, request, group, offset)) {
        use(fault);
        outcome.drop = true;
        return outcome;
    }
    if (Fault* const fault = matching_fault(FaultKind::Latency, request, group, offset)) {
        use(fault);
        // The delay is only reported to the caller. Nothing sleeps here, so the lock is not held
        // for the length of the latency.
        outcome.latency_ms = fault->ms;
    }
    if (Fault* const fault = matching_fault(FaultKind::Result, request, group, offset)) {
        use(fault);
        reply.result = static_cast<int32_t>(fault->code);
        return outcome;
    }
    // Comes before the device lookup because the answer belongs to the router itself; the target
    // of the request plays no part in it.
    if (request.command == Command::LocalAddress) {
        std::copy(world_->local_net_id.begin(), world_->local_net_id.end(), reply.net_id);
        return outcome;
    }
    Device* const device = world_->device(net_id_of(request.target));
    if (device == nullptr) {
        reply.result = OrvixSrv::ERR_TARGETMACHINENOTFOUND;
        return outcome;
    }
    Answer answer = device_request(*device, request, reply);
    reply.result = static_cast<int32_t>(answer.result);
    // Only these two commands carry data back. The others have put their values into the reply
    // fields inside device_request.
    if (request.command == Command::Read || request.command == Command::ReadWrite) {
        reply.data = std::move(answer.data);
        // Checked after the request was served: the data is sent as usual and just the flag about
        // its count is added.
        if (Fault* const fault = matching_fault(FaultKind::UnsetCount, request, group, offset)) {
            use(fault);
            reply.flags |= ZtPyx::Wire::kFlagCountUnset;
        }
    }
    return outcome;
}

// Splits by port first and by command second. For the service ports runtime is null, and each case
// below relies on that to tell them from a runtime. State and device info go straight into reply,
// whereas read data and errors travel back in the Answer.
Answer Simulator::device_request(Device& device, Request const& request, Reply& reply) {
    uint16_t const port = request.target.port;
    bool const service = port == kRouterPort || port == kSystemServicePort || port == kRouterStatePort;
    Runtime* const runtime = service ? nullptr : device.runtime(port);
    // Past this line a null runtime can only mean a service port.
    if (!service && runtime == nullptr) return failure_answer(OrvixSrv::ERR_TARGETPORTNOTFOUND);
    switch (request.command) {
    case Command::ReadState:
        if (runtime != nullptr) {
            reply.pyx_state = runtime->pyx_state;
            reply.device_state = runtime->device_state;
        } else {
            reply.pyx_state = port == kSystemServicePort ? device.system_service_state : kStateRun;
        }
        return {};
    case Command::DeviceInfo:
        reply.name = device.name;
        reply.version = device.version;
        reply.revision = device.revision;
        reply.build = device.build;
        return {};
    case Command::WriteControl:
        if (runtime != nullptr) {
            // The states are just stored, and a later ReadState returns them. Data sent along with
            // the request is not used.
            runtime->pyx_state = request.pyx_state;
            runtime->device_state = request.device_state;
            return {};
        }
        if (port == kSystemServicePort) {
            device.system_service_state = request.pyx_state;
            return {};
        }
        return failure_answer(OrvixSrv::PYXERR_DEVICE_SRVNOTSUPP);
    case Command::Read:
        if (port == kRouterPort)
            return router_read(device, request.index_group, request.index_offset, request.read_length);
        if (port == kSystemServicePort) {
            return service_read(device, request.index_group, request.index_offset, request.read_length);
        }
        // Reached with a null runtime only for the router state port, which offers no records to
        // read.
        if (runtime == nullptr) return failure_answer(OrvixSrv::PYXERR_DEVICE_SRVNOTSUPP);
        return runtime_request(*runtime, request);
    case Command::Write:
    case Command::ReadWrite:
        if (runtime == nullptr) return failure_answer(OrvixSrv::PYXERR_DEVICE_SRVNOTSUPP);
        return runtime_request(*runtime, request);
    case Command::Open:
    case Command::LocalAddress: break;
    }
    return failure_answer(OrvixSrv::PYXERR_DEVICE_SRVNOTSUPP);
}

// Sum requests are recognised among read-writes only. A plain read or write of a sum group goes to
// the runtime like any other group.
Answer Simulator::runtime_request(Runtime& runtime, Request const& request) {
    if (request.command == Command::Read) {
        return runtime.read(request.index_group, request.index_offset, request.read_length);
    }
    if (request.command == Command::Write) {
        // A handle write can also arrive as an entry of a sum write, which does not pass through
        // here, so sum_request makes the same check.
        if (request.index_group == kExtendedHandleWriteGroup) {
            if (Fault* const fault =
                    matching_fault(FaultKind::HandleWriteUnsupported, request, std::nullopt, std::nullopt)) {
                use(fault);
                return failure_answer(fault->code != 0 ? fault->code : OrvixSrv::PYXERR_DEVICE_SRVNOTSUPP);
            }
        }
        return runtime.write(request.index_group, request.index_offset, request.data);
    }
    if (is_sum_group(request.index_group)) return sum_request(runtime, request);
    Answer answer = runtime.read_write(request.index_group, request.index_offset, request.read_length, request.data);
    // An answer must not be longer than the client's buffer; a shorter one keeps its own length.
    if (answer.data.size() > request.read_length) answer.data.resize(request.read_length);
    return answer;
}

// The index offset holds the number of entries. The request data starts with one header per entry,
// followed by the bytes to write in the same order. Refusals of the whole request give a failure
// without data, while a failing entry only sets its own result word and the loop goes on. Entries
// run in order, and those already carried out are not undone when a later check refuses the
// request.
Answer Simulator::sum_request(Runtime& runtime, Request const& request) {
    uint32_t const group = request.index_group;
    uint32_t const count = request.index_offset;
    if (Fault* const fault = matching_fault(FaultKind::SumUnsupported, request, std::nullopt, std::nullopt)) {
        use(fault);
        return failure_answer(fault->code != 0 ? fault->code : OrvixSrv::PYXERR_DEVICE_SRVNOTSUPP);
    }
    // The fault is used up only when it bites. With entries = 500, a request of 500 passes and
    // leaves the count alone, and one of 501 is refused.
    if (Fault* const fault = matching_fault(FaultKind::SumLimit, request, std::nullopt, std::nullopt);
        fault != nullptr && count > fault->entries) {
        use(fault);
        return failure_answer(OrvixSrv::PYXERR_DEVICE_NOMEMORY);
    }
    // Happens once and before the first entry, so every entry is served by the runtime as it is
    // after the change.
    if (Fault* const fault = matching_fault(FaultKind::OnlineChange, request, group, std::nullopt)) {
        use(fault);
        runtime.online_change();
    }
    // A header is group, offset and length, 12 bytes. Read-write entries add a fourth word: the
    // third is then the read length and the fourth the write length.
    std::size_t const header = group == kSumReadWriteGroup ? 16 : 12;
    // The entry limit is tested first, which keeps the product small: at most 2^20 * 16 = 2^24
    // bytes.
    if (count > kMaxSumEntries || request.data.size() < count * header)
        return failure_answer(OrvixSrv::PYXERR_DEVICE_INVALIDSIZE);
    std::vector<uint8_t> const& data = request.data;
    // Position of the next entry's bytes to write. A sum write of two entries with 4 and 2 bytes
    // starts at 24, takes 24 to 27 and then 28 to 29, and so needs 30 bytes of data.
    std::size_t payload = count * header;
    // A sub-request's own result, from an entry fault or from the runtime.
    auto entry_fault = [&](uint32_t entry_group, uint32_t entry_offset) -> std::optional<uint32_t> {
        Request entry = request;
        // Matches on the entry's own group and offset; net id, port and command are still those of
        // the whole sum request.
        Fault* const fault = matching_fault(FaultKind::EntryError, entry, entry_group, entry_offset);
        if (fault == nullptr) return std::nullopt;
        use(fault);
        return fault->code;
    };
    // Result words and data blocks are collected apart because the reply holds all words before
    // the first block.
    std::vector<uint8_t> words;
    std::vector<uint8_t> blocks;
    for (uint32_t i = 0; i < count; ++i) {
        std::size_t const at = i * header;
        uint32_t const entry_group = word_at(data, at);
        uint32_t const entry_offset = word_at(data, at + 4);
        uint32_t const length = word_at(data, at + 8);
        if (group == kSumReadGroup) {
            Answer answer;
            // A fault comes before the runtime, so a faulted entry is never carried out there.
            if (std::optional<uint32_t> const code = entry_fault(entry_group, entry_offset)) {
                answer.result = *code;
            } else if (is_sum_group(entry_group)) {
                answer.result = OrvixSrv::PYXERR_DEVICE_SRVNOTSUPP;
            } else {
                answer = runtime.read(entry_group, entry_offset, length);
            }
            // The length comes from the request and is about to be allocated, so the sum of all
            // blocks is capped first, at 2^20 * 64 bytes (64 MiB).
            if (blocks.size() + length > kMaxSumEntries * 64ull)
                return failure_answer(OrvixSrv::PYXERR_DEVICE_INVALIDSIZE);
            append_word(words, answer.result);
            // Each block takes exactly the length asked for, zero-filled after a short or failed
            // read, so the client can find the blocks from its own lengths. Two reads of 4 and 2
            // bytes give 8 bytes of result words and 6 of data, 14 in all.
            answer.data.resize(length, 0);
            blocks.insert(blocks.end(), answer.data.begin(), answer.data.end());
            continue;
        }
        uint32_t const write_length = group == kSumReadWriteGroup ? word_at(data, at + 12) : length;
        // payload never exceeds data.size(), so the subtraction cannot wrap, whereas adding a
        // large write_length to payload could where std::size_t has 32 bits.
        if (data.size() - payload < write_length) return failure_answer(OrvixSrv::PYXERR_DEVICE_INVALIDSIZE);
        std::span<uint8_t const> const written(data.data() + payload, write_length);
        // Moves on before the outcome is known: a faulted or refused entry must still skip its
        // bytes, or the following entries would write the wrong ones.
        payload += write_length;
        Answer answer;
        if (std::optional<uint32_t> const code = entry_fault(entry_group, entry_offset)) {
            answer.result = *code;
        } else if (is_sum_group(entry_group)) {
            answer.result = OrvixSrv::PYXERR_DEVICE_SRVNOTSUPP;
        } else if (group == kSumWriteGroup && entry_group == kExtendedHandleWriteGroup &&
                   matching_fault(FaultKind::HandleWriteUnsupported, request, std::nullopt, std::nullopt)) {
            // Searching twice gives the same fault, since matching_fault changes nothing and the
            // lock keeps the list as it is.
            Fault* const fault = matching_fault(FaultKind::HandleWriteUnsupported, request, std::nullopt, std::nullopt);
            use(fault);
            answer.result = fault->code != 0 ? fault->code : OrvixSrv::PYXERR_DEVICE_SRVNOTSUPP;
        } else if (group == kSumWriteGroup) {
            answer = runtime.write(entry_group, entry_offset, written);
        } else {
            answer = runtime.read_write(entry_group, entry_offset, length, written);
        }
        append_word(words, answer.result);
        // Read-write entries have two words, the result and the actual length, and their blocks
        // are packed without padding. An entry that asks for 4 bytes and gets 2 adds the words 0
        // and 2 and a block of 2 bytes. A sum write returns result words only.
        if (group == kSumReadWriteGroup) {
            if (answer.data.size() > length) answer.data.resize(length);
            append_word(words, static_cast<uint32_t>(answer.data.size()));
            blocks.insert(blocks.end(), answer.data.begin(), answer.data.end());
        }
    }
    std::vector<uint8_t> reply = std::move(words);
    reply.insert(reply.end(), blocks.begin(), blocks.end());
    if (reply.size() > request.read_length) return failure_answer(OrvixSrv::PYXERR_DEVICE_INVALIDSIZE);
    return {0, std::move(reply)};
}

// Serves fixed records by group and offset. The status, the port table and the route count are
// refused when the buffer is too small, but the route table is cut to fit.
Answer Simulator::router_read(Device& device, uint32_t group, uint32_t offset, uint32_t length) {
    if (group == kSystemData && offset == kSystemStatus) {
        if (length < kSystemStatusSize) return failure_answer(OrvixSrv::PYXERR_DEVICE_INVALIDSIZE);
        std::vector<uint8_t> status(kSystemStatusSize, 0);
        write_le(status.data() + kSystemStatusPortCount, 4, device.ports.size());
        return {0, std::move(status)};
    }
    if (group == kPortData && offset == kAllPorts) {
        uint64_t const size = uint64_t{kPortEntrySize} * device.ports.size();
        if (length < size) return failure_answer(OrvixSrv::PYXERR_DEVICE_INVALIDSIZE);
        std::vector<uint8_t> table(size, 0);
        for (std::size_t i = 0; i < device.ports.size(); ++i) {
            std::size_t const at = i * kPortEntrySize;
            write_le(table.data() + at + kPortEntryNumber, 2, device.ports[i].port);
            // The last byte of the name field stays zero: the name is zero-terminated in it.
            std::string name = OrvixSrv::Encoding::utf8_to_cp1252(device.ports[i].name);
            // Code page 1252 has one byte per character, so cutting to 31 bytes cannot split one.
            if (name.size() > kNameFieldSize - 1) name.resize(kNameFieldSize - 1);
            put_name(table, at + kPortEntryName, name);
        }
        return {0, std::move(table)};
    }
    // Only the local router knows routes.
    std::vector<Route> const no_routes;
    // Compares addresses, so only the device object that local() returns counts as the local
    // router. Any other device reports 0 routes and an empty table. no_routes is a named variable
    // because the reference must stay valid to the end of the function.
    std::vector<Route> const& routes = &device == world_->local() ? world_->routes : no_routes;
    if (group == kRemotes && offset == kRemoteCount) {
        if (length < 4) return failure_answer(OrvixSrv::PYXERR_DEVICE_INVALIDSIZE);
        std::vector<uint8_t> count(4, 0);
        write_le(count.data(), 4, routes.size());
        return {0, std::move(count)};
    }
    if (group == kRemotes && offset == kAllRemotes) {
        std::vector<uint8_t> table(uint64_t{kRouteRecordSize} * routes.size(), 0);
        for (std::size_t i = 0; i < routes.size(); ++i) {
            std::size_t const at = i * kRouteRecordSize;
            put_name(table, at + kRouteRecordName, routes[i].name);
            std::copy(routes[i].net_id.begin(), routes[i].net_id.end(), table.begin() + at + kRouteRecordNetId);
        }
        // The cut may fall inside a record: two routes make 116 bytes, and a length of 100 leaves
        // the second one incomplete.
        if (table.size() > length) table.resize(length);
        return {0, std::move(table)};
    }
    // A known group with an unknown offset gets a different error from an unknown group.
    if (group == kSystemData || group == kPortData || group == kRemotes)
        return failure_answer(OrvixSrv::PYXERR_DEVICE_INVALIDOFFSET);
    return failure_answer(OrvixSrv::PYXERR_DEVICE_INVALIDGRP);
}

Answer Simulator::service_read(Device& device, uint32_t group, uint32_t offset, uint32_t length) {
    if (group == kUserModeGroup && offset == kUserModeOffset) {
        if (length < 1) return failure_answer(OrvixSrv::PYXERR_DEVICE_INVALIDSIZE);
        return {0, {device.user_mode}};
    }
    if (group == kSystemVersionGroup && offset == 0) {
        if (length < kSystemVersionSize) return failure_answer(OrvixSrv::PYXERR_DEVICE_INVALIDSIZE);
        // The build follows in bytes 4 and 5, low byte first: 4024 (0x0FB8) is sent as B8 0F.
        return {0,
                {device.version, device.revision, 0, 0, static_cast<uint8_t>(device.build),
                 static_cast<uint8_t>(device.build >> 8), 0, 0}};
    }
    if (group == kUserModeGroup || group == kSystemVersionGroup)
        return failure_answer(OrvixSrv::PYXERR_DEVICE_INVALIDOFFSET);
    return failure_answer(OrvixSrv::PYXERR_DEVICE_INVALIDGRP);
}

// Parsing needs no shared state and runs before the lock is taken. control_locked then runs with
// the mutex held; as std::mutex is not recursive, it must not call public methods that lock it
// again, such as add_fault.
std::string Simulator::control(std::string_view line) {
    OrvixSrv::Value operation;
    OrvixSrv::ResultPair const read = OrvixSrv::Json::parse_into(line, operation, "");
    std::lock_guard lock(mutex_);
    if (read != OrvixSrv::ErrorValue::SUCCESS ||
        (operation.type() != OrvixSrv::ValueType::Map && operation.type() != OrvixSrv::ValueType::Struct)) {
        return R"({"error":"each line must hold one JSON object","ok":false})";
    }
    return control_locked(operation);
}

}  // namespace PyxSim
