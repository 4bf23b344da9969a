#!/usr/bin/python3
"""The device extension in the real program, against the simulated runtime over TCP (the harness of
server_e2e.py: a fresh working directory, 127.0.0.1, free ports, no login needed). The test starts the simulator
and the server itself and ends both by process id.

    ORVIX_PYX_SIMULATOR=PATH ORVIX_PYX_SAMPLE=FILE device_e2e.py --program PATH --project DIR CASE

ORVIX_PYX_SIMULATOR names the program pyx_runtime_sim, ORVIX_PYX_SAMPLE the description it serves.
"""

import base64
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e as e2e  # noqa: E402
from server_e2e import Failure, require  # noqa: E402

RUNTIME = "PLC1"
# The runtime of the sample's device PLC-A: four numbers would get ".1.1"; written whole here.
RUNTIMES = {RUNTIME: {"NETID": "5.23.100.7.1.1", "PORT": 851, "ENABLED": True}}
# The device-protocol state the write-control request asks for, and its name.
STOP_STATE = 6
DISCONNECTED = "Local Velmar System disconnected"


class Simulator:
    """pyx_runtime_sim on a free port of 127.0.0.1, its router address read from its first line."""

    def __init__(self, work):
        self.log = open(os.path.join(work, "simulator.err"), "w")
        self.process = subprocess.Popen([os.environ["ORVIX_PYX_SIMULATOR"], "--description",
                                         os.environ["ORVIX_PYX_SAMPLE"], "--listen", "127.0.0.1:0"],
                                        stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.process.stdout.readline().strip()
        require(line.startswith("listening 127.0.0.1:"), "the simulator printed %r" % line)
        self.router = line.split(" ", 1)[1]

    def kill(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self.process.stdout.close()
        self.log.close()


def case_device(server):
    """A runtime written into the configuration is watched: Diagnostics shows its state and device, the raw
    read answers the device's bytes, a write-control stops it, and the simulator's end is seen and logged."""
    simulator = Simulator(server.work)
    try:
        check_device(server, simulator)
    finally:
        simulator.kill()


def call(server, symbol, write=None, version=None):
    command = {"symbol": symbol}
    if write is not None:
        command["writeValue"] = write
    if version is not None:
        command["version"] = version
    return e2e.ask(server, {"requestType": "ReadWrite", "commands": [command]})


def code_of(command):
    return (command.get("error") or {}).get("code", 0)


def diagnostics(server):
    answer = call(server, "OrvixPyx.Diagnostics", version=2)
    require(code_of(answer) == 0, "Diagnostics was answered %r" % answer)
    return answer.get("readValue") or {}


def runtime_record(server):
    return (diagnostics(server).get("runtimes") or {}).get(RUNTIME) or {}


def event_names(server):
    return [event.get("name") for event in (e2e.ask(server, e2e.LIST_EVENTS).get("readValue") or [])]


def check_device(server, simulator):
    os.environ["ZTPYX_ROUTER"] = simulator.router
    server.start()
    e2e.events_once_started(server)

    written = call(server, "OrvixPyx.Config::RUNTIMES", RUNTIMES)
    require(code_of(written) == 0, "writing RUNTIMES was answered %r" % written)

    # The first check of the runtime reaches its device, and the symbol upload follows.
    record = {}

    def checked():
        record.clear()
        record.update(runtime_record(server))
        return record.get("pyxState") == "Run"

    e2e.wait_until(checked, "Diagnostics never showed %s in Run: %r\n%s" % (RUNTIME, record, server.output()),
                   e2e.PATIENCE_SECONDS)
    e2e.wait_until(lambda: runtime_record(server).get("connectionState") == "Good",
                   "the connection state never read Good: %r" % runtime_record(server), e2e.PATIENCE_SECONDS)
    require(record.get("deviceName") == "PLC-A", "the device name reads %r" % record.get("deviceName"))
    whole = diagnostics(server)
    require(whole.get("domainState") == "Good", "the domain reads %r / %r" % (whole.get("domainState"),
                                                                          whole.get("domainError")))
    require("VELMAR_CONNECTED" in event_names(server), "the event list holds no VELMAR_CONNECTED")

    read = call(server, "OrvixPyx.PyxSyncReadReq",
                {"Runtime": RUNTIME, "IndexGroup": 0x4020, "IndexOffset": 0, "ReadLen": 4})
    require(code_of(read) == 0, "PyxSyncReadReq was answered %r" % read)
    require(base64.b64decode(read.get("readValue", "")) == bytes([0, 1, 2, 3]),
            "PyxSyncReadReq read %r" % read.get("readValue"))
    state = call(server, "OrvixPyx.PyxSyncReadStateReq", RUNTIME)
    require(state.get("readValue") == {"PyxState": 5, "DeviceState": 0}, "the read state is %r" % state)

    # Out of range before the device is asked.
    too_large = call(server, "OrvixPyx.PyxSyncWriteControlReq",
                     {"Runtime": RUNTIME, "PyxState": STOP_STATE, "DeviceState": 65536, "WriteData": ""})
    require(code_of(too_large) == 0x100034 and
            too_large["error"].get("reason") == "Value for parameter 'DeviceState' exceeds UINT16 range.",
            "DeviceState 65536 was answered %r" % too_large)
    stop = call(server, "OrvixPyx.PyxSyncWriteControlReq",
                {"Runtime": RUNTIME, "PyxState": STOP_STATE, "DeviceState": 0, "WriteData": ""})
    require(code_of(stop) == 0, "PyxSyncWriteControlReq was answered %r" % stop)
    e2e.wait_until(checked_state(server, "Stop"), "Diagnostics never showed %s in Stop" % RUNTIME,
                   e2e.PATIENCE_SECONDS)

    # The router gone: every runtime shows the disconnection with its code, and it is logged once.
    simulator.kill()
    e2e.wait_until(lambda: runtime_record(server).get("connectionState", "").startswith(DISCONNECTED + " (0x"),
                   "Diagnostics never showed the router disconnected: %r" % runtime_record(server),
                   e2e.PATIENCE_SECONDS)
    require(sorted(runtime_record(server)) == ["connectionState"],
            "a disconnected runtime shows %r" % runtime_record(server))
    e2e.wait_until(lambda: "VELMAR_DISCONNECTED" in event_names(server),
                   "the event list never held VELMAR_DISCONNECTED", e2e.PATIENCE_SECONDS)
    require(event_names(server).count("VELMAR_DISCONNECTED") == 1, "VELMAR_DISCONNECTED was logged more than once")
    e2e.stop_cleanly(server)


def checked_state(server, name):
    return lambda: runtime_record(server).get("pyxState") == name


CASES = {
    "device": case_device,
}


def main():
    # The harness's entry runs the case in its fresh working directory; it knows the cases of this file too.
    e2e.CASES.update(CASES)
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
