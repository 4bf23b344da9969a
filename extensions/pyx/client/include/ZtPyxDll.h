/* The device-protocol client library: ports on the local message router and synchronous requests to a device
 * address. Every call returns a 32-bit result code: 0 is success, any other value a device-protocol error
 * (PYXERR_CLIENT_SYNCTIMEOUT 0x745 when the answer did not come within the port's timeout,
 * ERR_PORTNOTCONNECTED 13 on a port whose router connection was lost). A call that meets the loss of the
 * router connection returns -1 and sets errno to ECONNABORTED.
 *
 * The router is named by the environment variable ZTPYX_ROUTER, "127.0.0.1:PORT" or "[::1]:PORT"; other
 * addresses are refused. Without it, or while no router answers, PyxPortOpenEx returns 0. All functions may be
 * called from any thread; requests on one port run one at a time. */
#ifndef ZTPYXDLL_H
#define ZTPYXDLL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(ZTPYX_BUILDING_LIBRARY)
#define ZTPYX_API __attribute__((visibility("default")))
#else
#define ZTPYX_API
#endif

/* A device address: a six-byte net id and the port of a runtime or service on that device. */
#pragma pack(push, 1)
typedef struct QelAddr {
    uint8_t netId[6];
    uint16_t port;
} QelAddr;
#pragma pack(pop)

/* A device's version: version, revision, build. */
typedef struct PyxVersion {
    uint8_t version;
    uint8_t revision;
    uint16_t build;
} PyxVersion;

/* The size of the name buffer of PyxSyncReadDeviceInfoReqEx: the name and its terminating zero. */
#define ZTPYX_DEVICE_NAME_SIZE 255

/* A new port on the local router, or 0 when none could be opened. */
ZTPYX_API int32_t PyxPortOpenEx(void);
ZTPYX_API int32_t PyxPortCloseEx(int32_t port);
/* The timeout of every later synchronous request on the port, in milliseconds (5000 until set). */
ZTPYX_API int32_t PyxSyncSetTimeoutEx(int32_t port, uint32_t milliseconds);
/* The local router's own address, with the port's number as its port. */
ZTPYX_API int32_t PyxGetLocalAddressEx(int32_t port, QelAddr* address);
/* Reads up to `length` bytes into `buffer`; `*bytesRead` receives the count returned (0 when no answer came),
 * unless the router reports no count for the answer. */
ZTPYX_API int32_t PyxSyncReadReqEx2(int32_t port, QelAddr const* address, uint32_t indexGroup, uint32_t indexOffset,
                                    uint32_t length, void* buffer, uint32_t* bytesRead);
ZTPYX_API int32_t PyxSyncWriteReqEx(int32_t port, QelAddr const* address, uint32_t indexGroup, uint32_t indexOffset,
                                    uint32_t length, void const* data);
/* Writes `writeLength` bytes and reads up to `readLength` bytes of the answer. */
ZTPYX_API int32_t PyxSyncReadWriteReqEx2(int32_t port, QelAddr const* address, uint32_t indexGroup,
                                         uint32_t indexOffset, uint32_t readLength, void* readBuffer,
                                         uint32_t writeLength, void const* writeData, uint32_t* bytesRead);
ZTPYX_API int32_t PyxSyncReadStateReqEx(int32_t port, QelAddr const* address, uint16_t* pyxState,
                                        uint16_t* deviceState);
ZTPYX_API int32_t PyxSyncWriteControlReqEx(int32_t port, QelAddr const* address, uint16_t pyxState,
                                           uint16_t deviceState, uint32_t length, void const* data);
/* The device's name, zero-terminated in a buffer of ZTPYX_DEVICE_NAME_SIZE bytes, and its version. */
ZTPYX_API int32_t PyxSyncReadDeviceInfoReqEx(int32_t port, QelAddr const* address, char* name, PyxVersion* version);

#ifdef __cplusplus
}
#endif

#endif /* ZTPYXDLL_H */
