/*
 * Turns two X-macro lists of result codes into two enumerations and wraps a device error in the
 * negative form that the device-server interfaces return. The lists are expanded again in
 * pyx_result_names.cpp, as row counts and as switch cases that return each name as text, so one
 * row feeds both the enumerator and its printed name. A new or removed row must be matched by the
 * count asserted there, or the build stops. A code repeated within one list also fails to compile,
 * since it would give that switch two equal case labels. Nothing here holds state, and the codes
 * are compile-time constants.
 */
#pragma once

// Every result code the device-protocol side meets, under its name: the device extension's own results (0 and
// the block from 0x100010) and the client library's router, device and client errors. The two lists below are
// the one source of the codes and of their names (pyx_result_names.h); each enumerator is named as the name
// table names its code.

#include <cstdint>

// X(name, code) for each of the device extension's own results, in ascending order. 0x100014 and 0x100041
// were never given a name.
#define ORVIX_PYX_EXTENSION_RESULTS(X)                                                                                 \
    X(HMI_PYX_SUCCESS, 0x0)                                                                                            \
    X(HMI_PYX_E_ZTDIR, 0x100010)                                                                                       \
    X(HMI_PYX_E_ZTVERSION, 0x100011)                                                                                   \
    X(HMI_PYX_E_CONFIGDIR, 0x100012)                                                                                   \
    X(HMI_PYX_E_STATE, 0x100013)                                                                                       \
    X(HMI_PYX_E_SYNC_TIMEOUT, 0x100015)                                                                                \
    X(HMI_PYX_E_PARSE_BASETYPES, 0x100020)                                                                             \
    X(HMI_PYX_E_PARSE_DATA, 0x100021)                                                                                  \
    X(HMI_PYX_E_NOT_IMPLEMENTED, 0x100022)                                                                             \
    X(HMI_PYX_E_INVALID_DATA, 0x100030)                                                                                \
    X(HMI_PYX_E_UPLOAD_DATA, 0x100031)                                                                                 \
    X(HMI_PYX_E_UNEXPECTED, 0x100032)                                                                                  \
    X(HMI_PYX_E_INVALID_RUNTIME, 0x100033)                                                                             \
    X(HMI_PYX_E_INVALID_PARAMETER, 0x100034)                                                                           \
    X(HMI_PYX_E_NO_OFFLINE_DATA, 0x100035)                                                                             \
    X(HMI_PYX_E_INVALID_SYMBOL, 0x100036)                                                                              \
    X(HMI_PYX_E_MISSING_PARAMETER, 0x100037)                                                                           \
    X(HMI_PYX_E_ADD_ROUTE, 0x100038)                                                                                   \
    X(HMI_PYX_E_EMPTY, 0x100039)                                                                                       \
    X(HMI_PYX_E_DISABLED, 0x10003A)                                                                                    \
    X(HMI_PYX_E_INVALID_SYMBOL_TYPE, 0x10003C)                                                                         \
    X(HMI_PYX_E_INVALID_SYMBOL_HANDLE, 0x10003D)                                                                       \
    X(HMI_PYX_E_ABORTED, 0x10003E)                                                                                     \
    X(HMI_PYX_E_SYMBOL_HIDDEN, 0x10003F)                                                                               \
    X(HMI_PYX_E_READONLY, 0x100040)                                                                                    \
    X(HMI_PYX_E_INVALID_MATRIX_ACCESS, 0x100042)                                                                       \
    X(HMI_PYX_E_MISSING_SYMBOL_TYPE, 0x100043)                                                                         \
    X(HMI_PYX_E_RUNTIME_NOT_INITIALIZED, 0x100044)                                                                     \
    X(HMI_PYX_E_STRING_LENGTH_MISMATCH, 0x100045)                                                                      \
    X(HMI_PYX_E_UNION_FIELDS_NOT_BINARY_COMPATIBLE, 0x100046)                                                          \
    X(HMI_PYX_E_PENDING_ONLINE_CHANGE, 0x100047)                                                                       \
    X(HMI_PYX_E_RETURN_VALUE_SUBSYMBOL, 0x100048)                                                                      \
    X(HMI_PYX_E_OUT_OF_RANGE, 0x100049)                                                                                \
    X(HMI_PYX_E_INCOMPLETE_WRITE_NOT_ALLOWED, 0x10004A)                                                                \
    X(HMI_PYX_E_RESULT_NOT_PROCESSED, 0x10004B)                                                                        \
    X(HMI_PYX_E_REQUEST_TOO_LARGE, 0x10004C)                                                                           \
    X(HMI_PYX_E_USING_VMC, 0x10004D)

// X(name, code) for each error of the client library, in runs of consecutive codes.
#define ORVIX_PYX_DEVICE_ERRORS(X)                                                                                     \
    X(ERR_INTERNAL, 0x1)                                                                                               \
    X(ERR_NORTIME, 0x2)                                                                                                \
    X(ERR_ALLOCLOCKEDMEM, 0x3)                                                                                         \
    X(ERR_INSERTMAILBOX, 0x4)                                                                                          \
    X(ERR_WRONGRECEIVEHMSG, 0x5)                                                                                       \
    X(ERR_TARGETPORTNOTFOUND, 0x6)                                                                                     \
    X(ERR_TARGETMACHINENOTFOUND, 0x7)                                                                                  \
    X(ERR_UNKNOWNCMDID, 0x8)                                                                                           \
    X(ERR_BADTASKID, 0x9)                                                                                              \
    X(ERR_NOIO, 0xA)                                                                                                   \
    X(ERR_UNKNOWNQELCMD, 0xB)                                                                                          \
    X(ERR_WIN32ERROR, 0xC)                                                                                             \
    X(ERR_PORTNOTCONNECTED, 0xD)                                                                                       \
    X(ERR_INVALIDQELLENGTH, 0xE)                                                                                       \
    X(ERR_INVALIDQELNETID, 0xF)                                                                                        \
    X(ERR_LOWINSTLEVEL, 0x10)                                                                                          \
    X(ERR_NODEBUGINTAVAILABLE, 0x11)                                                                                   \
    X(ERR_PORTDISABLED, 0x12)                                                                                          \
    X(ERR_PORTALREADYCONNECTED, 0x13)                                                                                  \
    X(ERR_QELSYNC_W32ERROR, 0x14)                                                                                      \
    X(ERR_QELSYNC_TIMEOUT, 0x15)                                                                                       \
    X(ERR_QELSYNC_QELERROR, 0x16)                                                                                      \
    X(ERR_QELSYNC_NOINDEXINMAP, 0x17)                                                                                  \
    X(ERR_INVALIDQELPORT, 0x18)                                                                                        \
    X(ERR_NOMEMORY, 0x19)                                                                                              \
    X(ERR_TCPSEND, 0x1A)                                                                                               \
    X(ERR_HOSTUNREACHABLE, 0x1B)                                                                                       \
    X(ERR_INVALIDQELFRAGMENT, 0x1C)                                                                                    \
    X(ERR_TLSSEND, 0x1D)                                                                                               \
    X(ERR_ACCESSDENIED, 0x1E)                                                                                          \
    X(ERR_TCP_CONN_REFUSED, 0x1F)                                                                                      \
    X(ROUTERERR_NOLOCKEDMEMORY, 0x500)                                                                                 \
    X(ROUTERERR_RESIZEMEMORY, 0x501)                                                                                   \
    X(ROUTERERR_MAILBOXFULL, 0x502)                                                                                    \
    X(ROUTERERR_DEBUGBOXFULL, 0x503)                                                                                   \
    X(ROUTERERR_UNKNOWNPORTTYPE, 0x504)                                                                                \
    X(ROUTERERR_NOTINITIALIZED, 0x505)                                                                                 \
    X(ROUTERERR_PORTALREADYINUSE, 0x506)                                                                               \
    X(ROUTERERR_NOTREGISTERED, 0x507)                                                                                  \
    X(ROUTERERR_NOMOREQUEUES, 0x508)                                                                                   \
    X(ROUTERERR_INVALIDPORT, 0x509)                                                                                    \
    X(ROUTERERR_NOTACTIVATED, 0x50A)                                                                                   \
    X(ROUTERERR_FRAGMENTBOXFULL, 0x50B)                                                                                \
    X(ROUTERERR_FRAGMENTTIMEOUT, 0x50C)                                                                                \
    X(ROUTERERR_TOBEREMOVED, 0x50D)                                                                                    \
    X(ROUTERERR_INVALIDPARM, 0x50E)                                                                                    \
    X(PYXERR_DEVICE_ERROR, 0x700)                                                                                      \
    X(PYXERR_DEVICE_SRVNOTSUPP, 0x701)                                                                                 \
    X(PYXERR_DEVICE_INVALIDGRP, 0x702)                                                                                 \
    X(PYXERR_DEVICE_INVALIDOFFSET, 0x703)                                                                              \
    X(PYXERR_DEVICE_INVALIDACCESS, 0x704)                                                                              \
    X(PYXERR_DEVICE_INVALIDSIZE, 0x705)                                                                                \
    X(PYXERR_DEVICE_INVALIDDATA, 0x706)                                                                                \
    X(PYXERR_DEVICE_NOTREADY, 0x707)                                                                                   \
    X(PYXERR_DEVICE_BUSY, 0x708)                                                                                       \
    X(PYXERR_DEVICE_INVALIDCONTEXT, 0x709)                                                                             \
    X(PYXERR_DEVICE_NOMEMORY, 0x70A)                                                                                   \
    X(PYXERR_DEVICE_INVALIDPARM, 0x70B)                                                                                \
    X(PYXERR_DEVICE_NOTFOUND, 0x70C)                                                                                   \
    X(PYXERR_DEVICE_SYNTAX, 0x70D)                                                                                     \
    X(PYXERR_DEVICE_INCOMPATIBLE, 0x70E)                                                                               \
    X(PYXERR_DEVICE_EXISTS, 0x70F)                                                                                     \
    X(PYXERR_DEVICE_SYMBOLNOTFOUND, 0x710)                                                                             \
    X(PYXERR_DEVICE_SYMBOLVERSIONINVALID, 0x711)                                                                       \
    X(PYXERR_DEVICE_INVALIDSTATE, 0x712)                                                                               \
    X(PYXERR_DEVICE_TRANSMODENOTSUPP, 0x713)                                                                           \
    X(PYXERR_DEVICE_NOTIFYHNDINVALID, 0x714)                                                                           \
    X(PYXERR_DEVICE_CLIENTUNKNOWN, 0x715)                                                                              \
    X(PYXERR_DEVICE_NOMOREHDLS, 0x716)                                                                                 \
    X(PYXERR_DEVICE_INVALIDWATCHSIZE, 0x717)                                                                           \
    X(PYXERR_DEVICE_NOTINIT, 0x718)                                                                                    \
    X(PYXERR_DEVICE_TIMEOUT, 0x719)                                                                                    \
    X(PYXERR_DEVICE_NOINTERFACE, 0x71A)                                                                                \
    X(PYXERR_DEVICE_INVALIDINTERFACE, 0x71B)                                                                           \
    X(PYXERR_DEVICE_INVALIDCLSID, 0x71C)                                                                               \
    X(PYXERR_DEVICE_INVALIDOBJID, 0x71D)                                                                               \
    X(PYXERR_DEVICE_PENDING, 0x71E)                                                                                    \
    X(PYXERR_DEVICE_ABORTED, 0x71F)                                                                                    \
    X(PYXERR_DEVICE_WARNING, 0x720)                                                                                    \
    X(PYXERR_DEVICE_INVALIDARRAYIDX, 0x721)                                                                            \
    X(PYXERR_DEVICE_SYMBOLNOTACTIVE, 0x722)                                                                            \
    X(PYXERR_DEVICE_ACCESSDENIED, 0x723)                                                                               \
    X(PYXERR_DEVICE_EXCEPTION, 0x72C)                                                                                  \
    X(PYXERR_DEVICE_SIGNATUREINVALID, 0x72E)                                                                           \
    X(PYXERR_DEVICE_CERTIFICATEINVALID, 0x72F)                                                                         \
    X(PYXERR_DEVICE_INVALIDFNCID, 0x733)                                                                               \
    X(PYXERR_DEVICE_OUTOFRANGE, 0x734)                                                                                 \
    X(PYXERR_DEVICE_INVALIDALIGNMENT, 0x735)                                                                           \
    X(PYXERR_DEVICE_FORWARD_PL, 0x737)                                                                                 \
    X(PYXERR_DEVICE_FORWARD_DL, 0x738)                                                                                 \
    X(PYXERR_DEVICE_FORWARD_RT, 0x739)                                                                                 \
    X(PYXERR_CLIENT_ERROR, 0x740)                                                                                      \
    X(PYXERR_CLIENT_INVALIDPARM, 0x741)                                                                                \
    X(PYXERR_CLIENT_LISTEMPTY, 0x742)                                                                                  \
    X(PYXERR_CLIENT_VARUSED, 0x743)                                                                                    \
    X(PYXERR_CLIENT_DUPLINVOKEID, 0x744)                                                                               \
    X(PYXERR_CLIENT_SYNCTIMEOUT, 0x745)                                                                                \
    X(PYXERR_CLIENT_W32ERROR, 0x746)                                                                                   \
    X(PYXERR_CLIENT_TIMEOUTINVALID, 0x747)                                                                             \
    X(PYXERR_CLIENT_PORTNOTOPEN, 0x748)                                                                                \
    X(PYXERR_CLIENT_NOQELADDR, 0x749)                                                                                  \
    X(PYXERR_CLIENT_SYNCINTERNAL, 0x750)                                                                               \
    X(PYXERR_CLIENT_ADDHASH, 0x751)                                                                                    \
    X(PYXERR_CLIENT_REMOVEHASH, 0x752)                                                                                 \
    X(PYXERR_CLIENT_NOMORESYM, 0x753)                                                                                  \
    X(PYXERR_CLIENT_SYNCRESINVALID, 0x754)                                                                             \
    X(PYXERR_CLIENT_SYNCPORTLOCKED, 0x755)

namespace OrvixSrv {

// Makes one enumerator from one list row: X(ERR_NORTIME, 0x2) becomes "ERR_NORTIME = 0x2,". The
// comma after the last row is legal in an enumerator list, so the lists need no special final
// entry. The helper is undefined again once both enumerations exist, while the list macros stay
// defined because the name lookup expands them with row macros of its own.
#define ORVIX_PYX_ENUMERATOR(name, code) name = code,
// Apart from 0, each code in this list has bit 20 set, and pyx_result_name relies on that:
// 0x100014 has no row but has the bit, so it is reported as kPyxUnregisteredErrorCode, not as an
// unknown device error. A new nonzero row should keep the bit. Success is listed only here;
// pyx_error_name has no case for 0 and returns kPyxUnknownReturnCode, whereas pyx_result_name
// searches this list first and finds HMI_PYX_SUCCESS. The enumeration is unscoped, so its
// enumerators share the namespace with those of PyxErrorCode, and a name may appear in only one of
// the two lists.
enum HmiPyxResult : uint32_t { ORVIX_PYX_EXTENSION_RESULTS(ORVIX_PYX_ENUMERATOR) };
// These codes run from 0x1 to 0x755 and so fit in 16 bits, which lets pyx_com_form carry them in
// its low half without loss; a row above 0xFFFF would break that. None has bit 20 set, so a plain
// device error passes the earlier tests of pyx_result_name and reaches pyx_error_name. The runs
// have gaps, for example 0x724 to 0x72B, and a code in a gap gets kPyxUnknownReturnCode. Being
// unscoped with uint32_t beneath, an enumerator passes to pyx_com_form without a cast, as
// DeviceServerLibrary::create does with PYXERR_DEVICE_SRVNOTSUPP.
enum PyxErrorCode : uint32_t { ORVIX_PYX_DEVICE_ERRORS(ORVIX_PYX_ENUMERATOR) };
#undef ORVIX_PYX_ENUMERATOR

// A device error in the client library's COM error form: 0x9811 in the high half, the error in the low one.
// Such codes are what the device-server interfaces return, never an answer to a client.
inline constexpr int32_t pyx_com_form(uint32_t device_error) {
    // PYXERR_DEVICE_SRVNOTSUPP, 0x701, becomes 0x98110701, which is -1743714559 as int32_t: bit 31
    // is set whatever the input, so callers that treat negative codes as failures see one. Even 0
    // gives the negative 0x98110000, so success must not be passed through here. The mask keeps
    // stray high bits out of the 0x9811 half but also discards them: the extension result 0x100010
    // would come out as 0x98110010 and be named ERR_LOWINSTLEVEL. pyx_result_name reverses the
    // step by testing for the 0x9811 bits and looking up the low 16, so the prefix must stay equal
    // to kComErrorForm there.
    return static_cast<int32_t>(0x98110000u | (device_error & 0xFFFFu));
}

}  // namespace OrvixSrv
