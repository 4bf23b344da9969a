#!/usr/bin/python3
"""The device extension's choice lists in the real program, against the simulated runtime over TCP (the
harness of server_e2e.py and the simulator of device_e2e.py): the routes of the local router, the runtime
ports of a device and the common type names. The test starts the simulator and the server itself and ends both
by process id.

    ORVIX_PYX_SIMULATOR=PATH ORVIX_PYX_SAMPLE=FILE choice_lists_e2e.py --program PATH --project DIR CASE
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import device_e2e as device  # noqa: E402
import server_e2e as e2e  # noqa: E402
from server_e2e import require  # noqa: E402

ROUTES = [
    {"label": "local (127.0.0.1.1.1)", "name": "local", "value": "127.0.0.1.1.1"},
    {"label": "local_remote (192.168.0.10.1.1)", "name": "local_remote", "value": "192.168.0.10.1.1"},
    {"label": "PLC-A (5.23.100.7.1.1)", "name": "PLC-A", "value": "5.23.100.7.1.1"},
    {"label": "PLC-B (5.23.100.8.1.1)", "name": "PLC-B", "value": "5.23.100.8.1.1"},
]
PORTS = [
    {"label": "Runtime 1 (851)", "name": "Runtime 1", "value": 851},
    {"label": "Laufzeit 2 (Prüfung) (801)", "name": "Laufzeit 2 (Prüfung)", "value": 801},
]
DEFAULT_PORTS = [{"label": "851", "value": 851}, {"label": "801", "value": 801}]


def case_choice_lists(server):
    """ListRoutes names the local system first, then the router's routes; RuntimePorts lists a device's visible
    ports, and the two defaults without a net id; ListCommonTypes the 18 names from BIT to LDATE_AND_TIME."""
    simulator = device.Simulator(server.work)
    try:
        os.environ["ZTPYX_ROUTER"] = simulator.router
        server.start()
        answered = {}

        def listed():
            answered["routes"] = device.call(server, "OrvixPyx.ListRoutes")
            return device.code_of(answered["routes"]) == 0

        # The extension answers once it is loaded.
        e2e.wait_until(listed, "ListRoutes was answered %r" % answered.get("routes"), e2e.PATIENCE_SECONDS)
        require(answered["routes"].get("readValue") == ROUTES, "ListRoutes read %r" % answered["routes"])

        ports = device.call(server, "OrvixPyx.RuntimePorts", {"NETID": "5.23.100.7.1.1"})
        require(device.code_of(ports) == 0 and ports.get("readValue") == PORTS, "RuntimePorts read %r" % ports)
        defaults = device.call(server, "OrvixPyx.RuntimePorts")
        require(defaults.get("readValue") == DEFAULT_PORTS, "RuntimePorts without a net id read %r" % defaults)

        types = device.call(server, "OrvixPyx.ListCommonTypes").get("readValue") or []
        require(len(types) == 18 and types[0] == {"label": "BIT", "value": "BIT"} and
                types[-1] == {"label": "LDATE_AND_TIME", "value": "LDATE_AND_TIME"},
                "ListCommonTypes read %r" % types)
        e2e.stop_cleanly(server)
    finally:
        simulator.kill()


CASES = {
    "choice_lists": case_choice_lists,
}


def main():
    e2e.CASES.update(CASES)
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
