// The check of one runtime at a tick of the state watcher: what is read from the device, how it is compared
// with the last check, and how the check timeout follows the runtime's answers.

#include <cmath>
#include <string_view>

#include "Helper/encoding.h"
#include "device_states.h"
#include "pyx/pyx_result_codes.h"
#include "pyx/pyx_result_names.h"
#include "runtime_state_watcher.h"

namespace OrvixPyx {

using OrvixSrv::Severity;
using OrvixSrv::Value;

namespace {

constexpr uint32_t kSymbolVersionGroup = 0xF008;
constexpr uint32_t kUploadInfoLength = 5042;
constexpr uint32_t kLegacyApplicationGroup = 0x4080;
constexpr uint32_t kLegacyCounterOffset = 3;
constexpr uint32_t kLegacyProjectNameOffset = 1;
constexpr uint32_t kLegacyProjectNameLength = 32;
constexpr uint32_t kUserModeGroup = 700;
constexpr uint32_t kUserModeOffset = 10;
// Marks a runtime that has no counter, kept apart from -1 (nothing read yet). A 16-bit legacy
// counter cannot reach it.
constexpr int32_t kNoCounter = 0x7FFFFFFF;
// The base of the timeout ladder: check_timeout_step divides the span above it, and
// try_lower_check_timeout measures its limit from it.
constexpr int32_t kShortestCheckTimeoutMs = 100;
constexpr char kOnlineChangeCounterName[] = "Velmar_SystemInfoVarList._Appinfo.OnlineChangeCnt";

// The three application values, read by name in one sum read-write.
struct ApplicationValue {
    std::string_view name;
    uint32_t length;
};
// The order is part of the contract: take_application_values tells the entries apart by index, and
// the request writes headers and names in this order.
constexpr ApplicationValue kApplicationValues[] = {
    {"Velmar_SystemInfoVarList._Appinfo.ProjectName", 63},
    {"Velmar_SystemInfoVarList._Appinfo.AppName", 63},
    {"Velmar_SystemInfoVarList._Appinfo.AppTimestamp", 4},
};
constexpr std::size_t kApplicationValueCount = std::size(kApplicationValues);
// Each value's reply header holds a 32-bit result code followed by the 32-bit length of its data.
constexpr uint32_t kApplicationReplyHeader = 8;

constexpr char kCheckFailedText[] = "Could not check whether the symbol version or online change counter changed";

// "null" while none was read, "dummy" for a runtime that offers none.
std::string counter_text(int32_t value) {
    // Symbol versions are printed through here as well; for them -1 means that the last read gave
    // no single-byte version.
    if (value == -1) return "null";
    if (value == kNoCounter) return "dummy";
    return std::to_string(value);
}

// The bytes up to the first zero byte, as UTF-8.
std::string device_text(uint8_t const* bytes, std::size_t size) {
    std::size_t length = 0;
    while (length < size && bytes[length] != 0) ++length;
    return OrvixSrv::Encoding::utf8_or_cp1252(std::string_view(reinterpret_cast<char const*>(bytes), length));
}

// A device time stamp: seconds since 1970, little-endian.
OrvixSrv::Timestamp date_and_time(uint8_t const* bytes) {
    // Widened to 64 bits before multiplying: in 32 bits the product would overflow from 5 seconds
    // on.
    return OrvixSrv::Timestamp(static_cast<int64_t>(read_u32(bytes)) * 1000000000);
}

// The request of the three application values: four words per entry, then the names.
std::vector<uint8_t> application_values_request(uint32_t& read_length) {
    // 3 * 16 = 48 bytes of headers, zero-filled; the names are appended behind them.
    std::vector<uint8_t> request(kApplicationValueCount * 16);
    read_length = 0;
    for (std::size_t i = 0; i < kApplicationValueCount; ++i) {
        write_u32(request.data() + i * 16, kValueByNameGroup);
        write_u32(request.data() + i * 16 + 4, 0);
        write_u32(request.data() + i * 16 + 8, kApplicationValues[i].length);
        write_u32(request.data() + i * 16 + 12, static_cast<uint32_t>(kApplicationValues[i].name.size()));
        // The reply carries a header and the data of each value: 3 * 8 + 63 + 63 + 4 = 154 bytes
        // in all.
        read_length += kApplicationReplyHeader + kApplicationValues[i].length;
    }
    // The names follow each other without separator or terminator, because each header already
    // gives the length of its name.
    for (ApplicationValue const& value : kApplicationValues) {
        request.insert(request.end(), value.name.begin(), value.name.end());
    }
    return request;
}

// Shows the error text in place of a state. The names, version and counter gathered earlier stay
// as they are.
void show_failure(RuntimeStatus& status, uint32_t code) {
    RuntimeStateText const text = pyx_status_text(code, {});
    status.device_state = 0;
    status.state_detail = text.text;
    status.pyx_state_text = {std::string(), text.available};
}

}  // namespace

// What the symbol version read and the upload-info read of one check gave.
struct RuntimeStateWatcher::SymbolVersionRead {
    PyxReply version;
    // -1 when the upload info was not read.
    int32_t upload_info_result = -1;
};

// Splits the sum reply into its parts: all headers first (24 bytes), then the data in the same
// order. With full lengths of 63, 63 and 4 the data starts at 24, 87 and 150. A value that failed
// keeps what the status held before, and a reply that ends early leaves the remaining values
// untouched.
void take_application_values(std::vector<uint8_t> const& reply, RuntimeStatus& status) {
    std::size_t offset = kApplicationValueCount * kApplicationReplyHeader;
    if (reply.size() < offset) return;
    for (std::size_t i = 0; i < kApplicationValueCount; ++i) {
        uint32_t const result = read_u32(reply.data() + i * kApplicationReplyHeader);
        uint32_t const length = read_u32(reply.data() + i * kApplicationReplyHeader + 4);
        // Compared with the bytes left instead of adding to the offset, so a huge length from the
        // device cannot wrap around. The offset never exceeds the reply size here, so the
        // subtraction cannot go below zero.
        if (length > reply.size() - offset) return;
        uint8_t const* const data = reply.data() + offset;
        // Advanced before the result is looked at: a failed entry may still occupy data, and the
        // next value starts behind it.
        offset += length;
        if (pyx_failed(result)) continue;
        if (i == 0) status.project_name = device_text(data, length);
        if (i == 1) status.application_name = device_text(data, length);
        // The length must be exactly 4, as date_and_time reads four bytes without a check of its
        // own.
        if (i == 2 && length == 4) status.compiled_at = date_and_time(data);
    }
}

// Reads the counter alone, without touching a RuntimeStatus. A missing symbol leads to the legacy
// index group, and a runtime that does not support that either gets kNoCounter and no error. Other
// failures are returned in the result with a text that tells which of the two reads failed.
OnlineChangeCount read_online_change_count(PyxConnection& connection) {
    OnlineChangeCount count;
    PyxReply const reply = connection.read_value_by_name(kOnlineChangeCounterName, 4);
    if (reply.result == OrvixSrv::PYXERR_DEVICE_SYMBOLNOTFOUND) {
        PyxReply const legacy = connection.read(kLegacyApplicationGroup, kLegacyCounterOffset, 2);
        if (legacy.result == OrvixSrv::PYXERR_DEVICE_SRVNOTSUPP) {
            count.counter = kNoCounter;
        } else if (pyx_failed(legacy.result)) {
            count.result = (OrvixSrv::ExtensionResultBuilder(legacy.result)
                            << "Velmar 3 online change counter not available. Fetching the Velmar 2 online change "
                               "counter failed.")
                               .to_result();
        } else if (legacy.data.size() == 2) {
            // Low byte first: the bytes 0x34 0x12 give 0x1234 = 4660.
            count.counter = static_cast<int32_t>(legacy.data[0] | legacy.data[1] << 8);
        } else {
            count.counter = kNoCounter;
        }
        return count;
    }
    if (pyx_failed(reply.result)) {
        count.result =
            (OrvixSrv::ExtensionResultBuilder(reply.result) << "Fetching Velmar 3 online change counter failed.")
                .to_result();
        return count;
    }
    count.counter = static_cast<int32_t>(read_u32(reply.data.data()));
    return count;
}

// The fallback of read_application_info when the counter symbol does not exist. It returns 0 both
// for a counter read and for a runtime that offers none, which is marked by kNoCounter; any other
// failure comes back as its code with the status unchanged.
uint32_t read_legacy_application_info(PyxConnection& connection, RuntimeStatus& status) {
    PyxReply const reply = connection.read(kLegacyApplicationGroup, kLegacyCounterOffset, 2);
    if (reply.result == OrvixSrv::PYXERR_DEVICE_SRVNOTSUPP || reply.result == OrvixSrv::PYXERR_DEVICE_INVALIDSIZE) {
        status.online_change_count = kNoCounter;
        return 0;
    }
    if (pyx_failed(reply.result)) return reply.result;
    if (reply.data.size() != 2) {
        status.online_change_count = kNoCounter;
        return 0;
    }
    int32_t const counter = static_cast<int32_t>(reply.data[0] | reply.data[1] << 8);
    // The project name costs a second request, so it is read only when the counter has moved.
    if (counter != status.online_change_count) {
        PyxReply const project =
            connection.read(kLegacyApplicationGroup, kLegacyProjectNameOffset, kLegacyProjectNameLength);
        // When this read fails the previous project name stays, while the new counter is still
        // taken over below.
        if (!pyx_failed(project.result)) status.project_name = device_text(project.data.data(), project.data.size());
        // Nothing on the legacy path fills these two, so values from an earlier reading must not
        // remain beside the new counter.
        status.application_name.clear();
        status.compiled_at = OrvixSrv::Timestamp();
        status.online_change_count = counter;
    }
    return 0;
}

// Brings the counter and, when it moved, the application's identity in the status up to date. The
// counter acts as the key: while it is equal, a check costs one read. compare_symbol_version sets
// it to -1 to force the identity to be read again. Returns 0 or the code that check_runtime then
// treats as the result of the whole check.
uint32_t read_application_info(PyxConnection& connection, RuntimeStatus& status) {
    PyxReply const reply = connection.read_value_by_name(kOnlineChangeCounterName, 4);
    switch (reply.result) {
    case OrvixSrv::PYXERR_DEVICE_SYMBOLNOTFOUND: return read_legacy_application_info(connection, status);
    // The symbol exists but has no valid data: handled as a runtime without a counter, not as a
    // failed check.
    case OrvixSrv::PYXERR_DEVICE_INVALIDDATA: status.online_change_count = kNoCounter; return 0;
    case OrvixSrv::PYXERR_DEVICE_INVALIDOFFSET: {
        PyxHandleReply const handle = connection.get_handle(kOnlineChangeCounterName);
        // The caller gets the code of the original read, not that of the handle request.
        if (pyx_failed(handle.result)) return OrvixSrv::PYXERR_DEVICE_INVALIDOFFSET;
        // The handle only proves that the counter exists; it goes back at once, or every check would keep one.
        connection.release_handles({handle.handle});
        status.online_change_count = kNoCounter;
        return 0;
    }
    default: break;
    }
    if (pyx_failed(reply.result)) return reply.result;
    int32_t const counter = static_cast<int32_t>(read_u32(reply.data.data()));
    if (counter == status.online_change_count) return 0;

    uint32_t read_length = 0;
    std::vector<uint8_t> const request = application_values_request(read_length);
    PyxReply const values = connection.sum_read_write(kApplicationValueCount, request, read_length);
    // If the sum request fails as a whole, the three values keep their previous contents.
    if (values.result == 0 && values.data.size() >= kApplicationValueCount * kApplicationReplyHeader) {
        take_application_values(values.data, status);
    }
    // Stored after the values and whether or not they arrived, so the next check with this counter
    // does not ask for them again.
    status.online_change_count = counter;
    return 0;
}

// Fills the state shown for the runtime. A failed check is shown as it is, without further
// requests; otherwise device info and state are read in turn, and the first failure ends the
// update with its error text.
void update_device_state(PyxConnection& connection, RuntimeStatus& status, uint32_t check_code,
                         uint32_t symbol_version_code) {
    if (pyx_failed(check_code)) {
        show_failure(status, check_code);
        return;
    }
    PyxDeviceInfo const info = connection.read_device_info();
    // The device info serves as a probe here and its contents are not used. The two codes let
    // through do not stop the state from being read.
    if (pyx_failed(info.result) && info.result != OrvixSrv::ERR_TARGETMACHINENOTFOUND &&
        info.result != OrvixSrv::ERR_UNKNOWNCMDID) {
        show_failure(status, info.result);
        return;
    }
    PyxStateReply const state = connection.read_state();
    if (pyx_failed(state.result)) {
        show_failure(status, state.result);
        return;
    }
    // A runtime that reports no state runs.
    uint16_t const pyx_state = state.pyx_state == 0 ? 5 : state.pyx_state;
    status.device_state = state.device_state;
    status.pyx_state_text = runtime_state_text(pyx_state);
    // The caller passes a failing code here only for a runtime that answered without supporting
    // the symbol version, so its real state is shown together with the reason why changes cannot
    // be told.
    status.state_detail =
        pyx_failed(symbol_version_code) ? pyx_status_text(symbol_version_code, {}).text : std::string();
}

// Asks the system service of the same device, which has the runtime's net id but a port of its
// own. The state read decides: if it fails, everything learnt from the service is cleared and no
// more requests are spent. After that each value succeeds or fails on its own.
void RuntimeStateWatcher::update_system_service_info(PooledPort& port, QelAddr const& address, RuntimeStatus& status) {
    QelAddr service = address;
    service.port = kSystemServicePort;
    PyxConnection connection(port.port(), service, state_->request_limits(), false, nullptr);
    PyxStateReply const state = connection.read_state();
    if (pyx_failed(state.result)) {
        status.system_state_text = {};
        status.user_mode_known = false;
        status.version_text.clear();
        status.device_name.clear();
        status.build_known = false;
        return;
    }
    status.system_state_text = runtime_state_text(state.pyx_state);
    PyxReply const user_mode = connection.read(kUserModeGroup, kUserModeOffset, 1);
    if (pyx_failed(user_mode.result)) {
        // A successful reply of any length but one byte falls through both branches and keeps the
        // earlier value.
        status.user_mode_known = false;
    } else if (user_mode.data.size() == 1) {
        status.user_mode_runtime = user_mode.data[0] == 1;
        status.user_mode_known = true;
    }
    PyxDeviceInfo const info = connection.read_device_info();
    if (pyx_failed(info.result)) {
        status.version_text.clear();
        status.device_name.clear();
    } else {
        status.version_text = version_text(info.version);
        status.device_name = OrvixSrv::Encoding::utf8_or_cp1252(info.name);
    }
    SystemVersionReply const version = connection.read_system_version();
    if (pyx_failed(version.result)) {
        status.build_known = false;
    } else {
        // Bytes 4 and 5 hold the build, low byte first: 0xB8 0x0F gives 0x0FB8 = 4024.
        status.version_build = static_cast<uint16_t>(version.bytes[4] | version.bytes[5] << 8);
        status.build_known = true;
    }
}

// Decides whether the symbols must count as changed, and if so takes the new version over and
// drops what belonged to the old one. A changed version byte, a changed upload-info result or a
// changed result of the version read each suffice; `force` skips the comparison of versions. The
// status is the caller's working copy, which check_runtime may still roll back.
bool RuntimeStateWatcher::compare_symbol_version(bool force, SymbolVersionRead const& read, RuntimeStatus& status,
                                                 std::string const& name) {
    uint32_t const version_result = read.version.result;
    // A failed read and a reply that is not exactly one byte both become -1, outside the 0 to 255
    // of a real version.
    int32_t const new_version =
        !pyx_failed(version_result) && read.version.data.size() == 1 ? read.version.data[0] : -1;
    // A timeout says nothing about the symbols, so it does not count as a different result.
    bool const upload_changed = read.upload_info_result != static_cast<int32_t>(OrvixSrv::PYXERR_CLIENT_SYNCTIMEOUT) &&
                                read.upload_info_result != status.upload_info_result;
    // Timeouts are left out on both sides: neither running into one nor coming back from one is a
    // change by itself.
    bool const result_changed = version_result != OrvixSrv::PYXERR_CLIENT_SYNCTIMEOUT &&
                                status.check_result.code != OrvixSrv::PYXERR_CLIENT_SYNCTIMEOUT &&
                                version_result != status.check_result.code;
    // A device that is not ready counts as unchanged even under `force`, unless one of the two
    // results changed.
    if ((version_result == OrvixSrv::PYXERR_DEVICE_NOTREADY || (!force && new_version == status.symbol_version)) &&
        !upload_changed && !result_changed) {
        return false;
    }
    // While the router is away a change is reported, but nothing of it is taken over.
    if (router_state_.load() != 0) return true;
    // After a failed version read the status is still reset below, but no message names a version.
    if (!pyx_failed(version_result)) {
        if (new_version != status.symbol_version) {
            raise(make_message(
                Severity::Verbose, "VELMAR_SYM_VERSION_CHANGE",
                {Value(name), Value(counter_text(status.symbol_version)), Value(counter_text(new_version))}));
        } else if (upload_changed) {
            raise(make_message(Severity::Diagnostics, "VELMAR_UPLOADINFO2_ERROR_CODE_CHANGE",
                               {Value(name), Value(hex_code(static_cast<uint32_t>(read.upload_info_result))),
                                Value(hex_code(static_cast<uint32_t>(status.upload_info_result)))}));
        }
    }
    // From here on everything read under the old version is dropped, so that names, time stamp and
    // system data of two different downloads never mix.
    status.symbol_version = new_version;
    status.upload_info_result = read.upload_info_result;
    status.upload_error_text.reset();
    status.project_name.clear();
    status.application_name.clear();
    status.compiled_at = OrvixSrv::Timestamp();
    status.loaded_once = false;
    status.user_mode_known = false;
    status.device_name.clear();
    status.version_text.clear();
    status.system_state_text = {};
    // The next online-change check reads the application's identity again.
    status.online_change_count = -1;
    return true;
}

// Compares the application before and after read_application_info, which overwrites the status in
// place; hence the copies taken first. `changed` comes in true when the symbol version already
// differed and is set when the counter moved.
uint32_t RuntimeStateWatcher::check_online_change(PyxConnection& connection, RuntimeStatus& status, bool& changed,
                                                  std::string const& name) {
    int32_t const old_counter = status.online_change_count;
    OrvixSrv::Timestamp const old_compiled_at = status.compiled_at;
    std::string const old_application = status.application_name;
    std::string const old_project = status.project_name;
    uint32_t const result = read_application_info(connection, status);
    if (pyx_failed(result) || status.online_change_count == old_counter) return result;
    // A change already found through the symbol version is not reported a second time as an online
    // change.
    if (!changed) {
        changed = true;
        raise(make_message(
            Severity::Verbose, "VELMAR_ONLINE_CHANGE",
            {Value(name), Value(counter_text(old_counter)), Value(counter_text(status.online_change_count))}));
    }
    // A counter going from 7 to 8 with the same names and time stamp ends here; the second message
    // is for a different application identity.
    if (status.application_name == old_application && status.project_name == old_project &&
        status.compiled_at == old_compiled_at) {
        return result;
    }
    raise(make_message(
        Severity::Verbose, "VELMAR_APPINFO_CHANGE",
        {Value(name), Value(status.application_name), Value(status.project_name), Value(status.compiled_at)}));
    return result;
}

namespace {

// The step by which a runtime's check timeout climbs from 100 ms towards the longest one.
int32_t check_timeout_step(int64_t longest_ms) {
    // Rounded up so that five steps from 100 ms reach the longest timeout: for 2000 ms the step is
    // 1900 / 5 = 380, for 2001 ms it is 381.
    return static_cast<int32_t>(std::ceil(static_cast<double>(longest_ms - kShortestCheckTimeoutMs) / 5.0));
}

}  // namespace

// Answers a timeout with more patience first. With a longest timeout of 2000 ms the values climb
// 100, 480, 860, 1240, 1620, 2000, and only a timeout at the last one makes the runtime
// unavailable.
void RuntimeStateWatcher::on_check_timeout(RuntimeConfig const& runtime, RuntimeStatus& status, PooledPort& port,
                                           PyxConnection& connection) {
    int64_t const longest = longest_check_timeout_ms();
    RuntimeSettings const settings = runtime.settings();
    if (status.check_timeout_ms < longest) {
        status.check_timeout_ms += check_timeout_step(longest);
        renew_port(port, static_cast<uint32_t>(status.check_timeout_ms), &connection, &settings.name);
        return;
    }
    // Rounding up the step can carry the value past the longest one (100 + 5 * 381 = 2005 for
    // 2001), so it is set back here.
    status.check_timeout_ms = static_cast<int32_t>(longest);
    set_unavailability(runtime, UnavailabilityReason::Timeout);
    raise(make_message(Severity::Info, "VELMAR_RUNTIME_ENTER_TIMEOUT_STATE",
                       {Value(settings.name), Value(settings.net_id_text)}));
}

// The way back down, tried while the runtime answers. It probes two steps lower but goes down by
// one, which leaves a step of reserve: at 1240 ms with a step of 380 the probe waits 480 ms, and
// success gives 860 ms.
void RuntimeStateWatcher::try_lower_check_timeout(RuntimeConfigPtr const& runtime, RuntimeStatus& status) {
    int32_t const step = check_timeout_step(longest_check_timeout_ms());
    // Keeps the probe's timeout above 100 ms; with a step of 380 nothing at or below 860 ms is
    // probed.
    if (kShortestCheckTimeoutMs + 2 * step >= status.check_timeout_ms) return;
    uint32_t const lower = static_cast<uint32_t>(status.check_timeout_ms - 2 * step);
    // A port of its own, so the short timeout does not affect the port the rest of the check uses.
    PooledPort probe(pool_, lower);
    PyxConnection connection(probe.port(), runtime->settings().address, state_->request_limits(), false, runtime);
    // An error code is an answer too; only a timeout shows that the shorter wait is not enough.
    if (connection.read(kSymbolVersionGroup, 0, 1).result != OrvixSrv::PYXERR_CLIENT_SYNCTIMEOUT) {
        status.check_timeout_ms -= step;
    }
}

// Runs one check: version and upload info, comparison, online change, then router, service and
// device state, and last the messages and the stored status. All steps work on a copy of the
// status that is written back at the end, so a step can be undone by restoring `before`. `code`
// carries the verdict: 0 means the runtime answered, even if it knows no symbol version.
CheckOutcome RuntimeStateWatcher::check_runtime(RuntimeConfigPtr const& runtime, PooledPort& port, int64_t tick_time) {
    std::string const key = runtime->key();
    RuntimeSettings const settings = runtime->settings();
    StatusEntry const entry = statuses_->get_or_insert(
        key, RuntimeStatus(), [this, &key] { unavailability_->set(key, UnavailabilityReason::InitialRefreshPending); });
    bool const inserted = entry.found;
    RuntimeStatus status = entry.status;
    // A disabled runtime gets its status entry but no request, and the entry is not stored again.
    if (!settings.is_enabled()) return CheckOutcome::Unchanged;
    std::string const& name = settings.name;

    if (settings.use_vmc()) {
        // Never asked anything: its symbols come from its settings.
        status.symbol_version_result = 0;
        status.checked_at = tick_time;
        status.check_result = {};
        status.state_detail = "VMC";
        status.pyx_state_text = {std::string(), true};
        // The flag is read before it is set, so VmcFirstSeen is returned when it was not yet set
        // and Unchanged on later checks.
        bool const loaded_before = status.loaded_once;
        status.loaded_once = true;
        statuses_->store(key, status);
        return loaded_before ? CheckOutcome::Unchanged : CheckOutcome::VmcFirstSeen;
    }

    // Taken before any request, so restoring it discards whatever the comparison and the timeout
    // probe change.
    RuntimeStatus const before = status;
    // The port may still carry a different timeout than this runtime's. A value of 0 leaves the
    // port as it is.
    if (status.check_timeout_ms != 0 && static_cast<uint32_t>(status.check_timeout_ms) != port.timeout_ms()) {
        port.set_timeout(static_cast<uint32_t>(status.check_timeout_ms));
    }
    PyxConnection connection(port.port(), settings.address, state_->request_limits(), false, runtime);

    SymbolVersionRead read;
    read.version = connection.read(kSymbolVersionGroup, 0, 1);
    if (!pyx_failed(read.version.result)) {
        // Asked only after the version read succeeded; otherwise the result stays at -1 and a
        // silent runtime does not cost a second timeout.
        read.upload_info_result = static_cast<int32_t>(connection.read_upload_info(kUploadInfoLength).result);
    }
    uint32_t const version_result = read.version.result;
    // These codes, like a reply of more than one byte, come from a device that answers but offers
    // no usable version. They count as a working runtime (code 0) whose outcome is CannotTell.
    bool const unsupported = version_result == OrvixSrv::PYXERR_DEVICE_SRVNOTSUPP ||
                             version_result == OrvixSrv::PYXERR_DEVICE_INVALIDGRP ||
                             version_result == OrvixSrv::PYXERR_DEVICE_SYMBOLNOTFOUND || read.version.data.size() > 1;
    uint32_t code = unsupported ? 0 : version_result;
    raise(make_message(Severity::Diagnostics, "VELMAR_SYM_VERSION_CHECK",
                       {Value(name), Value(hex_code(version_result)), Value(hex_code(code))}));

    if (code == 0) try_lower_check_timeout(runtime, status);
    // A runtime that answered proves the router up. Were it still taken as away (as before the first check), the
    // comparison would take nothing over, the next check would take the counter read then as its starting value,
    // and an online change in between would never be reported.
    if (code == 0 && router_state_.load() != 0) update_router_state(port, false, code);
    bool changed = false;
    if (code == 0 || inserted) changed = compare_symbol_version(inserted, read, status, name);
    // Must follow the comparison, whose reset of the counter to -1 makes this call read the
    // application's identity afresh. Its failure becomes the result of the whole check and is
    // handled in the switch below.
    if (code == 0 && !unsupported) code = check_online_change(connection, status, changed, name);

    switch (code) {
    case OrvixSrv::ERR_TARGETPORTNOTFOUND:
    case OrvixSrv::ERR_TARGETMACHINENOTFOUND:
    case OrvixSrv::PYXERR_DEVICE_SYMBOLNOTFOUND:
        // The target was not found, so nothing seen during this check is kept and no change is
        // handed to the caller.
        status = before;
        changed = false;
        break;
    case OrvixSrv::PYXERR_CLIENT_SYNCTIMEOUT:
        // Restored before on_check_timeout, which raises the timeout in the status; the other way
        // round the raise would be lost.
        status = before;
        on_check_timeout(*runtime, status, port, connection);
        changed = false;
        break;
    case OrvixSrv::ERR_WIN32ERROR:
    case OrvixSrv::ERR_PORTNOTCONNECTED:
    case OrvixSrv::ERR_PORTDISABLED:
    case OrvixSrv::PYXERR_CLIENT_PORTNOTOPEN:
        // These codes concern the port itself, so it is replaced with the same timeout and the
        // status keeps what was read.
        renew_port(port, static_cast<uint32_t>(status.check_timeout_ms), &connection, &name);
        break;
    default: break;
    }

    update_router_state(port, false, code);
    update_system_service_info(port, settings.address, status);
    update_device_state(connection, status, code, unsupported ? version_result : 0);
    // Asks to lift the Timeout reason and no other, and the message appears only when there was
    // one to lift.
    if (code == 0 && unavailability_->erase_if(key, UnavailabilityReason::Timeout)) {
        raise(make_message(Severity::Info, "VELMAR_RUNTIME_EXIT_TIMEOUT_STATE",
                           {Value(name), Value(settings.net_id_text)}));
    }
    // Compared with the code of the previous check, so a lasting error is reported once. It has to
    // run before check_result is overwritten below. Timeouts have their own message in
    // on_check_timeout.
    if (pyx_failed(code) && code != OrvixSrv::PYXERR_CLIENT_SYNCTIMEOUT && code != status.check_result.code) {
        raise(
            make_message(Severity::Info, "VELMAR_RUNTIME_STATUS_CHECK_ERROR",
                         {Value(name), Value(hex_code(code)),
                          Value(OrvixSrv::pyx_result_name(static_cast<int32_t>(code))), Value(settings.net_id_text)}));
    }

    // CannotTell takes precedence: without a version, `changed` is no reliable answer.
    CheckOutcome const outcome = unsupported ? CheckOutcome::CannotTell
                                 : changed   ? CheckOutcome::Changed
                                             : CheckOutcome::Unchanged;
    if (code == 0 && outcome != CheckOutcome::Unchanged) status.loaded_once = true;
    // Keeps the code as the device gave it, while check_result holds 0 for a runtime that does not
    // support the version.
    status.symbol_version_result = static_cast<int32_t>(version_result);
    status.checked_at = tick_time;
    status.check_result = (OrvixSrv::ExtensionResultBuilder(code) << kCheckFailedText).to_result();
    // The one place where a checked runtime's status is written back, after every step that may
    // alter or restore the copy.
    statuses_->store(key, status);
    return outcome;
}

}  // namespace OrvixPyx
