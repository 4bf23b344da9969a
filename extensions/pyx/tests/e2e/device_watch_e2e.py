#!/usr/bin/python3
"""The device extension in the real program against the simulated runtime over TCP, as the runtime changes:
a user symbol the extension cannot serve is refused before it is stored, reads whose device entries fail answer
their error with no read value, and an online change right after the runtime
came up is reported and reloaded. The harness is the program's (OrvixSrv/shell/tests/e2e/server_e2e.py: a fresh
working directory, 127.0.0.1, free ports); the test starts the simulator and the server itself and ends both by
process id.

    ORVIX_PYX_SIMULATOR=PATH ORVIX_PYX_SAMPLE=FILE device_watch_e2e.py --program PATH --project DIR CASE
"""

import os
import sys

HARNESS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "OrvixSrv", "shell",
                       "tests", "e2e")
sys.path.insert(0, os.path.normpath(HARNESS))

import device_e2e as device  # noqa: E402
import device_upload_e2e as upload  # noqa: E402
import server_e2e as e2e  # noqa: E402
from device_user_symbols_e2e import one  # noqa: E402
from server_e2e import require  # noqa: E402

RUNTIMES = {"PLC1": {"NETID": "5.23.100.7.1.1", "PORT": 851, "ENABLED": True}}
SYMBOLS_PATH = "OrvixPyx.Config::RUNTIMES::PLC1::SYMBOLS::"
UNEXPECTED = 258
INTEGER = {"type": "integer"}
NUMBER = {"type": "number"}
SYMBOL = {"DOMAIN": "OrvixPyx", "MAPPING": "PLC1", "ACCESS": 3, "SCHEMA": {"type": "object", "properties": {
    "MAIN": {"type": "object", "properties": {"nCounter": INTEGER, "fTemp": NUMBER}}}}}
READS = {"requestType": "ReadWrite", "commands": [
    {"symbol": "PLC1::MAIN::nCounter", "commandOptions": ["SendErrorMessage"]},
    {"symbol": "PLC1::MAIN::fTemp", "commandOptions": ["SendErrorMessage"]}]}
VALUE_BY_HANDLE_GROUP = 0xF005
NOT_FOUND = 0x70C
# The data-type upload: read only by a reload of the runtime's symbols.
DATATYPE_UPLOAD_GROUP = 0xF00E


def start(server, simulator):
    os.environ["ZTPYX_ROUTER"] = simulator.router
    server.start(options=["--requireAuth=0"])
    e2e.events_once_started(server)
    answer = device.call(server, "OrvixPyx.Config::RUNTIMES", RUNTIMES)
    require(device.code_of(answer) == 0, "writing RUNTIMES was answered %r" % answer)


def case_refused_user_symbol(server):
    """A user symbol of an unknown type or with '.' in its name is answered 258 with a reason naming it and the
    refusal, and is not stored; a sound one beside them is."""
    simulator = device.Simulator(server.work)
    try:
        start(server, simulator)
        upload.wait_for_state(server, "PLC1", "Good")
        for name, entry, refusal in (
                ("BadType", {"INDEXGROUP": 0x4020, "INDEXOFFSET": 0, "TYPENAME": "NO_SUCH_TYPE"},
                 "the type name 'NO_SUCH_TYPE' is no known type"),
                ("A.B", {"INDEXGROUP": 0x4020, "INDEXOFFSET": 0, "TYPENAME": "INT16"},
                 "its name holds one of '#', ',', '.' and '['")):
            answer = one(server, SYMBOLS_PATH + name, entry)
            error = answer.get("error") or {}
            expected = "The user symbol '%s' of the runtime 'PLC1' is refused: %s." % (name, refusal)
            require(error.get("code") == UNEXPECTED and expected in str(error.get("reason")),
                    "writing the user symbol %s was answered %r" % (name, answer))
            require(answer.get("readValue") is None, "the refused %s answered a stored entry: %r" % (name, answer))
        stored = one(server, "OrvixPyx.Config::RUNTIMES::PLC1::SYMBOLS")
        require(device.code_of(stored) != 0 or not (stored.get("readValue") or {}),
                "refused user symbols were stored: %r" % stored)
        require("ASYNC_CONFIG_ERROR" not in device.event_names(server),
                "a refused user symbol was logged after it was stored\n%s" % server.output())

        answer = one(server, SYMBOLS_PATH + "Level", {"INDEXGROUP": 0x4020, "INDEXOFFSET": 4, "TYPENAME": "int16"})
        require(device.code_of(answer) == 0, "writing the user symbol Level was answered %r" % answer)
        stored = one(server, "OrvixPyx.Config::RUNTIMES::PLC1::SYMBOLS")
        require(sorted((stored.get("readValue") or {}).keys()) == ["Level"], "the user symbols are %r" % stored)
        e2e.stop_cleanly(server)
    finally:
        simulator.kill()


def case_no_read_value_beside_an_error(server):
    """Reads whose device entries fail answer their error with no read value (the plan had typed it already),
    an INT and an LREAL alike; once the device answers again the values come back."""
    simulator = upload.ControlledSimulator(server.work)
    try:
        start(server, simulator)
        answer = device.call(server, "OrvixSrv.Config::SYMBOLS::PLC1", SYMBOL)
        require(device.code_of(answer) == 0, "writing the symbol PLC1 was answered %r" % answer)
        upload.wait_for_state(server, "PLC1", "Good")
        seen = {}

        def read_before():
            seen.clear()
            seen.update(one(server, "PLC1::MAIN::nCounter"))
            return device.code_of(seen) == 0 and seen.get("readValue") == 7

        e2e.wait_until(read_before, "PLC1::MAIN::nCounter never read 7: %r" % seen, e2e.PATIENCE_SECONDS)

        # Every read by handle fails in its own result word, as while the program changes under its handles.
        simulator.control({"op": "fault", "kind": "entry_error", "group": "0x%X" % VALUE_BY_HANDLE_GROUP,
                           "code": "0x70C"})
        (counter, temperature) = e2e.ask_commands(server, READS)
        for answer in (counter, temperature):
            require(device.code_of(answer) == NOT_FOUND, "the failing read was answered %r" % answer)
            require(answer.get("readValue") is None, "a failed read carries a read value: %r" % answer)
        simulator.control({"op": "clear_faults"})
        values = [answer.get("readValue") for answer in e2e.ask_commands(server, READS)]
        require(values == [7, 21.5], "after the fault the reads answer %r" % values)
        e2e.stop_cleanly(server)
    finally:
        simulator.kill()


def case_online_change_after_good(server):
    """An online change made as soon as Diagnostics shows the runtime Good is reported and reloaded."""
    simulator = upload.ControlledSimulator(server.work)
    try:
        start(server, simulator)
        upload.wait_for_state(server, "PLC1", "Good")
        simulator.control({"op": "clear_log"})
        counter = simulator.control({"op": "online_change", "port": 851})
        require(counter.get("counter") == 2, "the online change counter reads %r" % counter)
        e2e.wait_until(lambda: "VELMAR_ONLINE_CHANGE" in device.event_names(server),
                       "the event list never held VELMAR_ONLINE_CHANGE\n%s" % server.output(), e2e.PATIENCE_SECONDS)

        def reloaded():
            calls = simulator.control({"op": "log"}).get("calls") or []
            return any(call.get("group") == DATATYPE_UPLOAD_GROUP for call in calls)

        e2e.wait_until(reloaded, "the online change was not reloaded", e2e.PATIENCE_SECONDS)
        upload.wait_for_state(server, "PLC1", "Good")
        e2e.stop_cleanly(server)
    finally:
        simulator.kill()


CASES = {
    "refused_user_symbol": case_refused_user_symbol,
    "no_read_value_beside_an_error": case_no_read_value_beside_an_error,
    "online_change_after_good": case_online_change_after_good,
}


def main():
    e2e.CASES.update(CASES)
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
