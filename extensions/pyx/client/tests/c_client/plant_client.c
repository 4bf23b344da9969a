/* A client of the device-protocol library that knows it by its header alone: reads from the sample plant the
 * states of two runtimes, a device name, a memory block, a value through a handle, three values in one sum
 * read and the route table. "plant_client" checks all of that; "plant_client no-router" checks that no port
 * opens without a router. Prints what it read; exit status 0 when every check holds. */
#include <stdio.h>
#include <string.h>

#include "ZtPyxDll.h"

/* Counts failed checks; main turns it into the exit status. */
static int failures = 0;

/* Reports a failed check and goes on, so one run can show several failures. */
static void check(int condition, char const* what) {
    if (!condition) {
        printf("FAIL %s\n", what);
        ++failures;
    }
}

/* Puts the value together byte by byte, lowest first, whatever the host's byte order: 08 09 0A 0B
   gives 0x0B0A0908. The casts come before the shifts because a byte of 0x80 or more shifted by 24
   would not fit an int. */
static uint32_t le32(uint8_t const* bytes) {
    return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 | (uint32_t)bytes[3] << 24;
}

/* The reverse of le32: 0x4020 is stored as 20 40 00 00. */
static void put32(uint8_t* bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = (uint8_t)(value >> (8 * i));
}

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "no-router") == 0) {
        int32_t const port = PyxPortOpenEx();
        printf("port %d\n", (int)port);
        check(port == 0, "no port without a router");
        return failures == 0 ? 0 : 1;
    }
    int32_t const port = PyxPortOpenEx();
    check(port != 0, "a port opens");
    /* Everything below needs the port, so this failure ends the run. */
    if (port == 0) return 1;
    PyxSyncSetTimeoutEx(port, 5000);

    QelAddr plc = {{5, 23, 100, 7, 1, 1}, 851};
    uint16_t pyx_state = 0;
    uint16_t device_state = 0;
    check(PyxSyncReadStateReqEx(port, &plc, &pyx_state, &device_state) == 0, "state of 851");
    printf("state 851 %u\n", (unsigned)pyx_state);
    check(pyx_state == 5, "851 runs");
    /* The same net id with another port number reaches the other runtime on the device. */
    plc.port = 801;
    check(PyxSyncReadStateReqEx(port, &plc, &pyx_state, &device_state) == 0, "state of 801");
    printf("state 801 %u\n", (unsigned)pyx_state);
    check(pyx_state == 6, "801 stops");

    QelAddr service = {{5, 23, 100, 7, 1, 1}, 10000};
    char name[ZTPYX_DEVICE_NAME_SIZE] = {0};
    PyxVersion version;
    check(PyxSyncReadDeviceInfoReqEx(port, &service, name, &version) == 0, "device info");
    printf("device %s %u.%u.%u\n", name, (unsigned)version.version, (unsigned)version.revision,
           (unsigned)version.build);
    check(strcmp(name, "PLC-A") == 0, "device name");

    /* Back to the first runtime, whose memory and symbols are read from here on. */
    plc.port = 851;
    uint8_t memory[16];
    uint32_t bytes = 0;
    check(PyxSyncReadReqEx2(port, &plc, 0x4020, 0, sizeof memory, memory, &bytes) == 0, "memory read");
    check(bytes == 16, "16 bytes");
    for (int i = 0; i < 16; ++i) check(memory[i] == i, "byte i is i");
    printf("memory %u bytes\n", (unsigned)bytes);

    char const symbol[] = "MAIN.nCounter";
    uint8_t handle_bytes[4] = {0};
    /* The name is sent without its terminating zero, 13 bytes; the answer is a four-byte handle. */
    check(PyxSyncReadWriteReqEx2(port, &plc, 0xF003, 0, 4, handle_bytes, (uint32_t)strlen(symbol), symbol, &bytes) == 0,
          "handle by name");
    uint32_t const handle = le32(handle_bytes);
    uint8_t value[2] = {0};
    /* The handle takes the place of the index offset. */
    check(PyxSyncReadReqEx2(port, &plc, 0xF005, handle, 2, value, &bytes) == 0, "value by handle");
    /* The cast to int16_t restores the sign: 07 00 gives 7, and FF FF would give -1 instead of
       65535. */
    int const counter = (int16_t)(value[0] | value[1] << 8);
    printf("MAIN.nCounter %d\n", counter);
    check(counter == 7, "counter is 7");

    /* Three sub-requests: two memory words and the counter through its handle. */
    uint8_t request[36];
    /* Each row is index group, index offset and length. Written out as three 32-bit numbers, a row
       takes 12 bytes, so the three fill the 36 bytes of the request. */
    uint32_t const entries[3][3] = {{0x4020, 0, 2}, {0x4020, 8, 4}, {0xF005, handle, 2}};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) put32(request + 12 * i + 4 * j, entries[i][j]);
    }
    /* Three four-byte results come first, then the data without gaps: 2 + 4 + 2 = 8 bytes,
       starting at offsets 12, 14 and 18. */
    uint8_t reply[12 + 8];
    /* The index offset carries the number of sub-requests, 3. */
    check(PyxSyncReadWriteReqEx2(port, &plc, 0xF080, 3, sizeof reply, reply, sizeof request, request, &bytes) == 0,
          "sum read");
    check(bytes == sizeof reply, "sum reply length");
    check(le32(reply) == 0 && le32(reply + 4) == 0 && le32(reply + 8) == 0, "three results 0");
    check(reply[12] == 0 && reply[13] == 1, "bytes 0 and 1");
    check(le32(reply + 14) == 0x0B0A0908, "bytes 8 to 11");
    check(reply[18] == 7 && reply[19] == 0, "counter in the sum");
    printf("sum read %u bytes\n", (unsigned)bytes);

    uint8_t release[4];
    /* Here the handle travels as data, not as the index offset. It is released only now because
       the sum read still used it. */
    put32(release, handle);
    check(PyxSyncWriteReqEx(port, &plc, 0xF006, 0, 4, release) == 0, "handle released");

    QelAddr local;
    check(PyxGetLocalAddressEx(port, &local) == 0, "local address");
    /* The router itself is addressed by the local net id with port 1. */
    QelAddr router = local;
    router.port = 1;
    uint8_t count_bytes[4] = {0};
    check(PyxSyncReadReqEx2(port, &router, 3, 2, 4, count_bytes, &bytes) == 0, "route count");
    uint32_t const routes = le32(count_bytes);
    printf("routes %u\n", (unsigned)routes);
    check(routes == 2, "two routes");
    /* Room for two entries of 58 bytes, in line with the count just checked. */
    uint8_t table[2 * 58];
    check(PyxSyncReadReqEx2(port, &router, 3, 1, sizeof table, table, &bytes) == 0 && bytes == sizeof table,
          "route table");
    /* Within an entry the name starts at offset 16 and the net id at 52, so 52 and 55 hold the 5
       and the 7 of 5.23.100.7.1.1. The second entry has the same layout 58 bytes further on. */
    check(strcmp((char const*)table + 16, "PLC-A") == 0 && table[52] == 5 && table[55] == 7, "first route");
    check(strcmp((char const*)table + 58 + 16, "PLC-B") == 0 && table[58 + 55] == 8, "second route");

    check(PyxPortCloseEx(port) == 0, "port closes");
    return failures == 0 ? 0 : 1;
}
