#!/usr/bin/python3
"""The symbol upload of the device extension in the real program, against the simulated runtime over TCP and
against a VMC data file the simulator wrote (the harness of server_e2e.py: a fresh working directory, 127.0.0.1,
free ports). The test starts the simulator and the server itself and ends both by process id.

    ORVIX_PYX_SIMULATOR=PATH ORVIX_PYX_SAMPLE=FILE device_upload_e2e.py --program PATH --project DIR CASE
"""

import json
import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import device_e2e as device  # noqa: E402
import server_e2e as e2e  # noqa: E402
from server_e2e import require  # noqa: E402

VMC_FILE = "plcv.vmc"
RUNTIMES = {
    "PLC1": {"NETID": "5.23.100.7.1.1", "PORT": 851, "ENABLED": True},
    "PLCV": {"NETID": "5.23.100.7.1.1", "PORT": 851, "ENABLED": True,
             "VMC": {"USE_VMC": True, "DATA_SYMBOLUPANDDOWNLOAD": VMC_FILE}},
}


class ControlledSimulator(device.Simulator):
    """The simulator with its control channel, whose address is its second line."""

    def __init__(self, work):
        super().__init__(work)
        line = self.process.stdout.readline().strip()
        require(line.startswith("control 127.0.0.1:"), "the simulator printed %r" % line)
        host, port = line.split(" ", 1)[1].rsplit(":", 1)
        self.control_address = (host, int(port))

    def control(self, operation):
        with socket.create_connection(self.control_address, timeout=e2e.PATIENCE_SECONDS) as channel:
            channel.sendall((json.dumps(operation) + "\n").encode())
            answer = b""
            while not answer.endswith(b"\n"):
                piece = channel.recv(4096)
                require(piece, "the control channel closed without an answer to %r" % operation)
                answer += piece
        result = json.loads(answer)
        require(result.get("ok"), "the simulator answered %r to %r" % (result, operation))
        return result


def record_of(server, name):
    return (device.diagnostics(server).get("runtimes") or {}).get(name) or {}


def wait_for_state(server, name, state):
    seen = {}

    def reached():
        seen.clear()
        seen.update(record_of(server, name))
        return seen.get("connectionState") == state

    e2e.wait_until(reached, "Diagnostics never showed %s %r: %r\n%s" % (name, state, seen, server.output()),
                   e2e.PATIENCE_SECONDS)


def case_device_upload(server):
    """A runtime served by the device uploads its symbols and is Good; an online change is seen, reloaded and
    Good again; a runtime on the VMC data file the simulator wrote shows VMC."""
    written = subprocess.run([os.environ["ORVIX_PYX_SIMULATOR"], "--description", os.environ["ORVIX_PYX_SAMPLE"],
                              "--write-vmc", os.path.join(server.work, VMC_FILE), "--runtime", "5.23.100.7.1.1:851"],
                             capture_output=True, text=True, timeout=e2e.PATIENCE_SECONDS)
    require(written.returncode == 0, "writing the VMC file failed: %s" % written.stderr)
    with open(os.path.join(server.work, VMC_FILE), "rb") as file:
        header = file.read(64)
    require(len(header) == 64 and int.from_bytes(header[2:4], "little") == 64,
            "the VMC file starts with %r" % header[:8])

    simulator = ControlledSimulator(server.work)
    try:
        os.environ["ZTPYX_ROUTER"] = simulator.router
        server.start()
        e2e.events_once_started(server)
        answer = device.call(server, "OrvixPyx.Config::RUNTIMES", RUNTIMES)
        require(device.code_of(answer) == 0, "writing RUNTIMES was answered %r" % answer)

        wait_for_state(server, "PLC1", "Good")
        wait_for_state(server, "PLCV", "VMC")
        # The first check reports the symbol version it took in as the runtime's first state.
        e2e.wait_until(lambda: "VELMAR_SYM_VERSION_CHANGE" in device.event_names(server),
                       "the event list never held the first VELMAR_SYM_VERSION_CHANGE\n%s" % server.output(),
                       e2e.PATIENCE_SECONDS)

        counter = simulator.control({"op": "online_change", "port": 851})
        require(counter.get("counter") == 2, "the online change counter reads %r" % counter)
        e2e.wait_until(lambda: "VELMAR_ONLINE_CHANGE" in device.event_names(server),
                       "the event list never held VELMAR_ONLINE_CHANGE\n%s" % server.output(), e2e.PATIENCE_SECONDS)
        wait_for_state(server, "PLC1", "Good")
        require(record_of(server, "PLCV").get("connectionState") == "VMC",
                "the VMC runtime reads %r" % record_of(server, "PLCV"))
        e2e.stop_cleanly(server)
    finally:
        simulator.kill()


CASES = {
    "device_upload": case_device_upload,
}


def main():
    e2e.CASES.update(CASES)
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
