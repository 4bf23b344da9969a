#include "pyx/pyx_result_names.h"

#include <array>
#include <cstddef>

#include "Helper/numbers.h"

namespace OrvixSrv {

namespace {

struct NamedCode {
    int32_t code;
    char const* name;
};

// The extension's own results, in ascending order. 0x100014 and 0x100041 were never given a name, so they fall
// to the unregistered name like any other gap of the block.
constexpr NamedCode kExtensionResults[] = {
    {0x0, "HMI_PYX_SUCCESS"},
    {0x100010, "HMI_PYX_E_ZTDIR"},
    {0x100011, "HMI_PYX_E_ZTVERSION"},
    {0x100012, "HMI_PYX_E_CONFIGDIR"},
    {0x100013, "HMI_PYX_E_STATE"},
    {0x100015, "HMI_PYX_E_SYNC_TIMEOUT"},
    {0x100020, "HMI_PYX_E_PARSE_BASETYPES"},
    {0x100021, "HMI_PYX_E_PARSE_DATA"},
    {0x100022, "HMI_PYX_E_NOT_IMPLEMENTED"},
    {0x100030, "HMI_PYX_E_INVALID_DATA"},
    {0x100031, "HMI_PYX_E_UPLOAD_DATA"},
    {0x100032, "HMI_PYX_E_UNEXPECTED"},
    {0x100033, "HMI_PYX_E_INVALID_RUNTIME"},
    {0x100034, "HMI_PYX_E_INVALID_PARAMETER"},
    {0x100035, "HMI_PYX_E_NO_OFFLINE_DATA"},
    {0x100036, "HMI_PYX_E_INVALID_SYMBOL"},
    {0x100037, "HMI_PYX_E_MISSING_PARAMETER"},
    {0x100038, "HMI_PYX_E_ADD_ROUTE"},
    {0x100039, "HMI_PYX_E_EMPTY"},
    {0x10003A, "HMI_PYX_E_DISABLED"},
    {0x10003C, "HMI_PYX_E_INVALID_SYMBOL_TYPE"},
    {0x10003D, "HMI_PYX_E_INVALID_SYMBOL_HANDLE"},
    {0x10003E, "HMI_PYX_E_ABORTED"},
    {0x10003F, "HMI_PYX_E_SYMBOL_HIDDEN"},
    {0x100040, "HMI_PYX_E_READONLY"},
    {0x100042, "HMI_PYX_E_INVALID_MATRIX_ACCESS"},
    {0x100043, "HMI_PYX_E_MISSING_SYMBOL_TYPE"},
    {0x100044, "HMI_PYX_E_RUNTIME_NOT_INITIALIZED"},
    {0x100045, "HMI_PYX_E_STRING_LENGTH_MISMATCH"},
    {0x100046, "HMI_PYX_E_UNION_FIELDS_NOT_BINARY_COMPATIBLE"},
    {0x100047, "HMI_PYX_E_PENDING_ONLINE_CHANGE"},
    {0x100048, "HMI_PYX_E_RETURN_VALUE_SUBSYMBOL"},
    {0x100049, "HMI_PYX_E_OUT_OF_RANGE"},
    {0x10004A, "HMI_PYX_E_INCOMPLETE_WRITE_NOT_ALLOWED"},
    {0x10004B, "HMI_PYX_E_RESULT_NOT_PROCESSED"},
    {0x10004C, "HMI_PYX_E_REQUEST_TOO_LARGE"},
    {0x10004D, "HMI_PYX_E_USING_VMC"},
};
static_assert(std::size(kExtensionResults) == 37);

// The client library's errors come in runs of consecutive codes.
constexpr char const* kGeneralErrors[] = {
    "ERR_INTERNAL",
    "ERR_NORTIME",
    "ERR_ALLOCLOCKEDMEM",
    "ERR_INSERTMAILBOX",
    "ERR_WRONGRECEIVEHMSG",
    "ERR_TARGETPORTNOTFOUND",
    "ERR_TARGETMACHINENOTFOUND",
    "ERR_UNKNOWNCMDID",
    "ERR_BADTASKID",
    "ERR_NOIO",
    "ERR_UNKNOWNQELCMD",
    "ERR_WIN32ERROR",
    "ERR_PORTNOTCONNECTED",
    "ERR_INVALIDQELLENGTH",
    "ERR_INVALIDQELNETID",
    "ERR_LOWINSTLEVEL",
    "ERR_NODEBUGINTAVAILABLE",
    "ERR_PORTDISABLED",
    "ERR_PORTALREADYCONNECTED",
    "ERR_QELSYNC_W32ERROR",
    "ERR_QELSYNC_TIMEOUT",
    "ERR_QELSYNC_QELERROR",
    "ERR_QELSYNC_NOINDEXINMAP",
    "ERR_INVALIDQELPORT",
    "ERR_NOMEMORY",
    "ERR_TCPSEND",
    "ERR_HOSTUNREACHABLE",
    "ERR_INVALIDQELFRAGMENT",
    "ERR_TLSSEND",
    "ERR_ACCESSDENIED",
    "ERR_TCP_CONN_REFUSED",
};
constexpr char const* kRouterErrors[] = {
    "ROUTERERR_NOLOCKEDMEMORY",  "ROUTERERR_RESIZEMEMORY",   "ROUTERERR_MAILBOXFULL",      "ROUTERERR_DEBUGBOXFULL",
    "ROUTERERR_UNKNOWNPORTTYPE", "ROUTERERR_NOTINITIALIZED", "ROUTERERR_PORTALREADYINUSE", "ROUTERERR_NOTREGISTERED",
    "ROUTERERR_NOMOREQUEUES",    "ROUTERERR_INVALIDPORT",    "ROUTERERR_NOTACTIVATED",     "ROUTERERR_FRAGMENTBOXFULL",
    "ROUTERERR_FRAGMENTTIMEOUT", "ROUTERERR_TOBEREMOVED",    "ROUTERERR_INVALIDPARM",
};
constexpr char const* kDeviceErrors[] = {
    "PYXERR_DEVICE_ERROR",
    "PYXERR_DEVICE_SRVNOTSUPP",
    "PYXERR_DEVICE_INVALIDGRP",
    "PYXERR_DEVICE_INVALIDOFFSET",
    "PYXERR_DEVICE_INVALIDACCESS",
    "PYXERR_DEVICE_INVALIDSIZE",
    "PYXERR_DEVICE_INVALIDDATA",
    "PYXERR_DEVICE_NOTREADY",
    "PYXERR_DEVICE_BUSY",
    "PYXERR_DEVICE_INVALIDCONTEXT",
    "PYXERR_DEVICE_NOMEMORY",
    "PYXERR_DEVICE_INVALIDPARM",
    "PYXERR_DEVICE_NOTFOUND",
    "PYXERR_DEVICE_SYNTAX",
    "PYXERR_DEVICE_INCOMPATIBLE",
    "PYXERR_DEVICE_EXISTS",
    "PYXERR_DEVICE_SYMBOLNOTFOUND",
    "PYXERR_DEVICE_SYMBOLVERSIONINVALID",
    "PYXERR_DEVICE_INVALIDSTATE",
    "PYXERR_DEVICE_TRANSMODENOTSUPP",
    "PYXERR_DEVICE_NOTIFYHNDINVALID",
    "PYXERR_DEVICE_CLIENTUNKNOWN",
    "PYXERR_DEVICE_NOMOREHDLS",
    "PYXERR_DEVICE_INVALIDWATCHSIZE",
    "PYXERR_DEVICE_NOTINIT",
    "PYXERR_DEVICE_TIMEOUT",
    "PYXERR_DEVICE_NOINTERFACE",
    "PYXERR_DEVICE_INVALIDINTERFACE",
    "PYXERR_DEVICE_INVALIDCLSID",
    "PYXERR_DEVICE_INVALIDOBJID",
    "PYXERR_DEVICE_PENDING",
    "PYXERR_DEVICE_ABORTED",
    "PYXERR_DEVICE_WARNING",
    "PYXERR_DEVICE_INVALIDARRAYIDX",
    "PYXERR_DEVICE_SYMBOLNOTACTIVE",
    "PYXERR_DEVICE_ACCESSDENIED",
};
constexpr char const* kDeviceException[] = {"PYXERR_DEVICE_EXCEPTION"};
constexpr char const* kDeviceCertificates[] = {"PYXERR_DEVICE_SIGNATUREINVALID", "PYXERR_DEVICE_CERTIFICATEINVALID"};
constexpr char const* kDeviceFunctions[] = {"PYXERR_DEVICE_INVALIDFNCID", "PYXERR_DEVICE_OUTOFRANGE",
                                            "PYXERR_DEVICE_INVALIDALIGNMENT"};
constexpr char const* kDeviceForwards[] = {"PYXERR_DEVICE_FORWARD_PL", "PYXERR_DEVICE_FORWARD_DL",
                                           "PYXERR_DEVICE_FORWARD_RT"};
constexpr char const* kClientErrors[] = {
    "PYXERR_CLIENT_ERROR",     "PYXERR_CLIENT_INVALIDPARM",    "PYXERR_CLIENT_LISTEMPTY",
    "PYXERR_CLIENT_VARUSED",   "PYXERR_CLIENT_DUPLINVOKEID",   "PYXERR_CLIENT_SYNCTIMEOUT",
    "PYXERR_CLIENT_W32ERROR",  "PYXERR_CLIENT_TIMEOUTINVALID", "PYXERR_CLIENT_PORTNOTOPEN",
    "PYXERR_CLIENT_NOQELADDR",
};
constexpr char const* kClientSyncErrors[] = {
    "PYXERR_CLIENT_SYNCINTERNAL", "PYXERR_CLIENT_ADDHASH",        "PYXERR_CLIENT_REMOVEHASH",
    "PYXERR_CLIENT_NOMORESYM",    "PYXERR_CLIENT_SYNCRESINVALID", "PYXERR_CLIENT_SYNCPORTLOCKED",
};

struct ErrorRun {
    int32_t first;
    char const* const* names;
    std::size_t count;
};

template <std::size_t N>
constexpr ErrorRun run_from(int32_t first, char const* const (&names)[N]) {
    return {first, names, N};
}

constexpr ErrorRun kErrorRuns[] = {
    run_from(0x1, kGeneralErrors),     run_from(0x500, kRouterErrors),       run_from(0x700, kDeviceErrors),
    run_from(0x72C, kDeviceException), run_from(0x72E, kDeviceCertificates), run_from(0x733, kDeviceFunctions),
    run_from(0x737, kDeviceForwards),  run_from(0x740, kClientErrors),       run_from(0x750, kClientSyncErrors),
};

constexpr std::size_t error_table_rows() {
    std::size_t rows = 0;
    for (ErrorRun const& run : kErrorRuns) rows += run.count;
    return rows;
}
static_assert(error_table_rows() == 107);
static_assert(std::size(kGeneralErrors) == 0x1F && std::size(kRouterErrors) == 0xF && std::size(kDeviceErrors) == 0x24);

// A device error in the client library's COM error form: 0x9811 in the high half, the error in the low one.
constexpr uint32_t kComErrorForm = 0x98110000u;
constexpr uint32_t kExtensionBlockBit = 0x100000u;

}  // namespace

char const* pyx_error_name(int32_t code) noexcept {
    for (ErrorRun const& run : kErrorRuns) {
        if (code >= run.first && code - run.first < static_cast<int64_t>(run.count)) return run.names[code - run.first];
    }
    return kPyxUnknownReturnCode;
}

char const* pyx_result_name(int32_t code) noexcept {
    for (NamedCode const& row : kExtensionResults) {
        if (row.code == code) return row.name;
    }
    uint32_t const bits = static_cast<uint32_t>(code);
    // Tried before the extension block: the COM error form has bit 20 set as well.
    if ((bits & kComErrorForm) == kComErrorForm) return pyx_error_name(static_cast<int32_t>(bits & 0xFFFFu));
    if ((bits & kExtensionBlockBit) != 0) return kPyxUnregisteredErrorCode;
    return pyx_error_name(code);
}

std::string pyx_result_text(int32_t code) {
    std::string text = pyx_result_name(code);
    text += " (";
    text += Strings::to_hex_string(static_cast<uint32_t>(code), true, false, true);
    text += ')';
    return text;
}

}  // namespace OrvixSrv
