#!/usr/bin/python3
"""A reference at the end of a path and packed bits through the real program: a runtime of the simulated device
over TCP whose program has a REFERENCE TO a structure, an ARRAY OF BIT and a structure with BIT members. What the
simulator's control channel sets, the server reads, whole and one bit at a time; what the server writes, the
control channel shows (the harness of server_e2e.py; the test starts the simulator and the server itself and ends
both by process id).

    ORVIX_PYX_SIMULATOR=PATH ORVIX_PYX_SAMPLE=FILE device_bits_refs_e2e.py --program PATH --project DIR CASE
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import device_e2e as device  # noqa: E402
import device_upload_e2e as upload  # noqa: E402
import device_values_e2e as values  # noqa: E402
import server_e2e as e2e  # noqa: E402
from server_e2e import require  # noqa: E402

BOOLEAN = {"type": "boolean"}
INTEGER = {"type": "integer"}
MOTOR = {"type": "object", "properties": {"bOn": BOOLEAN, "nSpeed": INTEGER}}
FLAGS = {"type": "object", "properties": {"bReady": BOOLEAN, "bBusy": BOOLEAN, "bAlarm": BOOLEAN,
                                          "nCode": INTEGER, "bLast": BOOLEAN}}
# The symbol carries a schema of its own for the variables written here.
SYMBOL = {"DOMAIN": "OrvixPyx", "MAPPING": "PLC1", "ACCESS": 3, "SCHEMA": {"type": "object", "properties": {
    "MAIN": {"type": "object", "properties": {
        "rMotor": MOTOR, "stFlags": FLAGS,
        "aBits": {"type": "array", "items": BOOLEAN, "minItems": 10, "maxItems": 10}}}}}}

BITS = "PLC1::MAIN::aBits"


def get(simulator, path):
    return simulator.control({"op": "get", "symbol": path}).get("value")


def bits_set(indices):
    return [i in indices for i in range(10)]


def check_reference(server, simulator):
    motor = values.read_value(server, "PLC1::MAIN::rMotor")
    require(motor == {"bOn": False, "nSpeed": 1500}, "MAIN.rMotor reads %r, not the structure it refers to" % motor)
    require(values.read_value(server, "PLC1::MAIN::rMotor::nSpeed") == 1500, "rMotor::nSpeed is not 1500")
    simulator.control({"op": "set", "symbol": "MAIN.stMotor.nSpeed", "value": 1800})
    seen = values.read_value(server, "PLC1::MAIN::rMotor::nSpeed")
    require(seen == 1800, "rMotor::nSpeed reads %r after the device set 1800" % seen)

    values.read_value(server, "PLC1::MAIN::rMotor::nSpeed", 1700)
    require(get(simulator, "MAIN.stMotor.nSpeed") == 1700, "the write through rMotor::nSpeed missed the structure")
    values.read_value(server, "PLC1::MAIN::rMotor", {"bOn": True, "nSpeed": 1750})
    held = get(simulator, "MAIN.stMotor")
    require(held == {"bOn": True, "nSpeed": 1750}, "the write of the whole rMotor left the structure %r" % held)
    # The reference itself still refers to the same structure.
    require(get(simulator, "MAIN.rMotor") == "MAIN.stMotor", "the write through rMotor moved the reference")


def check_bit_array(server, simulator):
    for index in (2, 9):
        simulator.control({"op": "set", "symbol": "MAIN.aBits[%d]" % index, "value": True})
    whole = values.read_value(server, BITS)
    require(whole == bits_set({2, 9}), "aBits reads %r after the device set bits 2 and 9" % whole)
    for index, expected in ((9, True), (2, True), (3, False), (0, False), (8, False)):
        seen = values.read_value(server, "%s[%d]" % (BITS, index))
        require(seen is expected, "aBits[%d] reads %r beside the whole %r" % (index, seen, whole))

    values.read_value(server, BITS + "[3]", True)
    values.read_value(server, BITS + "[9]", False)
    held = get(simulator, "MAIN.aBits")
    require(held == bits_set({2, 3}), "after writing bits 3 and 9 the device holds %r" % held)

    written = bits_set({0, 5, 7, 8})
    values.read_value(server, BITS, written)
    held = get(simulator, "MAIN.aBits")
    require(held == written, "the whole array written as %r is held as %r" % (written, held))
    for index in range(10):
        seen = values.read_value(server, "%s[%d]" % (BITS, index))
        require(seen is written[index], "aBits[%d] reads %r after the whole array was written" % (index, seen))


def check_bit_members(server, simulator):
    simulator.control({"op": "set", "symbol": "MAIN.stFlags.bAlarm", "value": True})
    expected = {"bReady": False, "bBusy": True, "bAlarm": True, "nCode": 300, "bLast": False}
    whole = values.read_value(server, "PLC1::MAIN::stFlags")
    require(whole == expected, "stFlags reads %r after the device set bAlarm" % whole)
    for name, value in expected.items():
        seen = values.read_value(server, "PLC1::MAIN::stFlags::" + name)
        require(seen == value and type(seen) is type(value), "stFlags::%s reads %r beside %r" % (name, seen, whole))

    values.read_value(server, "PLC1::MAIN::stFlags::bLast", True)
    values.read_value(server, "PLC1::MAIN::stFlags::bBusy", False)
    expected.update(bLast=True, bBusy=False)
    held = get(simulator, "MAIN.stFlags")
    require(held == expected, "after writing bLast and bBusy the device holds %r" % held)
    values.read_value(server, "PLC1::MAIN::stFlags", {"bReady": True, "bAlarm": False, "nCode": -5})
    expected.update(bReady=True, bAlarm=False, nCode=-5)
    held = get(simulator, "MAIN.stFlags")
    require(held == expected, "after the structure write the device holds %r" % held)
    for name in ("bReady", "bAlarm", "bLast"):
        require(get(simulator, "MAIN.stFlags." + name) is expected[name], "MAIN.stFlags.%s is not %r" %
                (name, expected[name]))


def case_device_bits_refs(server):
    """MAIN.rMotor reads and writes the structure it refers to; single bits agree with whole arrays and
    structures of bits both ways."""
    simulator = upload.ControlledSimulator(server.work)
    try:
        os.environ["ZTPYX_ROUTER"] = simulator.router
        server.start(options=["--requireAuth=0"])
        e2e.events_once_started(server)
        answer = device.call(server, "OrvixPyx.Config::RUNTIMES", values.RUNTIMES)
        require(device.code_of(answer) == 0, "writing RUNTIMES was answered %r" % answer)
        answer = device.call(server, "OrvixSrv.Config::SYMBOLS::PLC1", SYMBOL)
        require(device.code_of(answer) == 0, "writing the symbol PLC1 was answered %r" % answer)
        upload.wait_for_state(server, "PLC1", "Good")
        seen = {}

        def mapped():
            seen.update(values.one(server, "PLC1::MAIN::nCounter"))
            return device.code_of(seen) == 0

        e2e.wait_until(mapped, "PLC1::MAIN::nCounter never read: %r" % seen, e2e.PATIENCE_SECONDS)

        check_reference(server, simulator)
        check_bit_array(server, simulator)
        check_bit_members(server, simulator)
        e2e.stop_cleanly(server)
    finally:
        simulator.kill()


CASES = {
    "device_bits_refs": case_device_bits_refs,
}


def main():
    e2e.CASES.update(CASES)
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
