#!/usr/bin/python3
"""A user symbol of the device extension in the real program: configured below the runtime PLC1 of the simulated
device over TCP, it becomes the server symbol PLC1.__Manual.Level, which reads and writes the device's memory.
The harness is the program's (OrvixSrv/shell/tests/e2e/server_e2e.py: a fresh working directory, 127.0.0.1, free
ports); the test starts the simulator and the server itself and ends both by process id.

    ORVIX_PYX_SIMULATOR=PATH ORVIX_PYX_SAMPLE=FILE device_user_symbols_e2e.py --program PATH --project DIR CASE
"""

import os
import sys

HARNESS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "OrvixSrv", "shell",
                       "tests", "e2e")
sys.path.insert(0, os.path.normpath(HARNESS))

import device_e2e as device  # noqa: E402
import device_upload_e2e as upload  # noqa: E402
import server_e2e as e2e  # noqa: E402
from server_e2e import require  # noqa: E402

RUNTIMES = {"PLC1": {"NETID": "5.23.100.7.1.1", "PORT": 851, "ENABLED": True}}
LEVEL_PATH = "OrvixPyx.Config::RUNTIMES::PLC1::SYMBOLS::Level"
# The sample's memory at index group 0x4020 holds the bytes 0, 1, 2, ...: offset 4 as INT16 is 0x0504.
LEVEL = {"INDEXGROUP": 0x4020, "INDEXOFFSET": 4, "TYPENAME": "int16"}
SERVER_SYMBOL = "PLC1.__Manual.Level"
# The schema's answer to a number beyond its bounds.
RANGE_MISMATCH = 1538


def one(server, symbol, write=None):
    command = {"symbol": symbol, "commandOptions": ["SendErrorMessage"]}
    if write is not None:
        command["writeValue"] = write
    (answer,) = e2e.ask_commands(server, {"requestType": "ReadWrite", "commands": [command]})
    return answer


def automap_failures(server):
    events = e2e.ask(server, e2e.LIST_EVENTS).get("readValue") or []
    return [event for event in events if event.get("name") == "AUTOMAP_FAILED"]


def wait_for_server_symbol(server):
    """The server symbol once the mapping made it; the mapping's failure, with its code, when it failed."""
    stored = {}

    def mapped():
        failures = automap_failures(server)
        if failures:
            params = (failures[0].get("payload") or {}).get("params") or {}
            raise e2e.Failure("the automatic mapping of %s failed with code %s (AddSymbol or the lookup before it)"
                              % (params.get("0"), params.get("1")))
        stored.clear()
        stored.update(one(server, "OrvixSrv.Config::SYMBOLS::" + SERVER_SYMBOL))
        return device.code_of(stored) == 0

    e2e.wait_until(mapped, "the server symbol %s never appeared: %r" % (SERVER_SYMBOL, stored), e2e.PATIENCE_SECONDS)
    return stored.get("readValue") or {}


def case_device_user_symbols(server):
    """A user symbol written below PLC1 is mapped as a server symbol that reads and writes the device; an index
    group beyond 32 bits, and a value beyond INT16, are refused by the schema."""
    simulator = device.Simulator(server.work)
    try:
        os.environ["ZTPYX_ROUTER"] = simulator.router
        server.start(options=["--requireAuth=0"])
        e2e.events_once_started(server)
        answer = device.call(server, "OrvixPyx.Config::RUNTIMES", RUNTIMES)
        require(device.code_of(answer) == 0, "writing RUNTIMES was answered %r" % answer)
        upload.wait_for_state(server, "PLC1", "Good")

        too_large = one(server, "OrvixPyx.Config::RUNTIMES::PLC1::SYMBOLS::Wide",
                        dict(LEVEL, INDEXGROUP=0x100004020))
        require(device.code_of(too_large) == RANGE_MISMATCH,
                "an index group beyond 32 bits was answered %r" % too_large)

        answer = one(server, LEVEL_PATH, LEVEL)
        require(device.code_of(answer) == 0, "writing the user symbol was answered %r" % answer)
        stored = wait_for_server_symbol(server)
        require(stored.get("DOMAIN") == "OrvixPyx" and stored.get("MAPPING") == "PLC1::__Manual::Level",
                "the server symbol is stored as %r" % stored)

        read = one(server, SERVER_SYMBOL)
        require(device.code_of(read) == 0 and read.get("readValue") == 1284, "%s read %r" % (SERVER_SYMBOL, read))
        # The server symbol's schema is the general INT16 definition, shipped beside the program.
        out_of_range = one(server, SERVER_SYMBOL, 40000)
        require(device.code_of(out_of_range) == RANGE_MISMATCH,
                "writing 40000 to the INT16 %s was answered %r" % (SERVER_SYMBOL, out_of_range))
        written = one(server, SERVER_SYMBOL, 300)
        require(device.code_of(written) == 0 and written.get("readValue") == 300,
                "writing 300 to %s was answered %r" % (SERVER_SYMBOL, written))
        raw = one(server, "OrvixPyx.PyxSyncReadReq",
                  {"Runtime": "PLC1", "IndexGroup": 0x4020, "IndexOffset": 4, "ReadLen": 2})
        require(raw.get("readValue") == "LAE=", "the device's bytes after the write are %r" % raw)
        require(not automap_failures(server), "AUTOMAP_FAILED was logged: %r" % automap_failures(server))
        e2e.stop_cleanly(server)
    finally:
        simulator.kill()


CASES = {
    "device_user_symbols": case_device_user_symbols,
}


def main():
    e2e.CASES.update(CASES)
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
