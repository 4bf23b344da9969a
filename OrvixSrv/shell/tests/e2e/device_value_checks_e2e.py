#!/usr/bin/python3
"""Controller values that cannot be passed on as they are, through the real program: a string marked UTF-8 whose
bytes are not fails its own command only (reads, a subscription, a method output and a property getter), and a
write of another type than the variable's is converted where its meaning is plain and refused otherwise
(variables, method parameters and property setters). The test starts the simulator and the server itself and
ends both by process id.

    ORVIX_PYX_SIMULATOR=PATH ORVIX_PYX_SAMPLE=FILE device_value_checks_e2e.py --program PATH --project DIR CASE
"""

import asyncio
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import device_e2e as device  # noqa: E402
import device_upload_e2e as upload  # noqa: E402
import server_e2e as e2e  # noqa: E402
from server_e2e import require  # noqa: E402

RUNTIMES = {"PLC1": {"NETID": "5.23.100.7.1.1", "PORT": 851, "ENABLED": True}}
# Every variable written here takes any value, so that what reaches the device is the client's own value.
ANY = {}
SYMBOL = {"DOMAIN": "OrvixPyx", "MAPPING": "PLC1", "ACCESS": 3, "SCHEMA": {"type": "object", "properties": {
    "MAIN": {"type": "object", "properties": {
        "nCounter": ANY, "tTime": ANY, "ltTime": ANY, "dtStamp": ANY, "bFlag": ANY,
        "fbText": {"type": "object", "properties": {"Wait": ANY, "Flag": ANY}},
        "fbText#M_Set": {"type": "object", "properties": {"tWait": ANY, "bFlag": ANY}}}}}}}
INVALID_DATA = 0x100030
NOT_CONVERTIBLE = "Value cannot be converted to the target type. [%s]"


def command(symbol, write=None):
    entry = {"symbol": "PLC1::" + symbol, "commandOptions": ["SendErrorMessage"]}
    if write is not None:
        entry["writeValue"] = write
    return entry


def ask(server, *commands):
    return e2e.ask_commands(server, {"requestType": "ReadWrite", "commands": list(commands)})


def reason_of(answer):
    return (answer.get("error") or {}).get("reason", "")


def require_not_utf8(answer, path):
    require(device.code_of(answer) == INVALID_DATA and "not valid UTF-8" in reason_of(answer) and
            "[%s]" % path in reason_of(answer) and answer.get("readValue") is None,
            "%s was answered %r" % (path, answer))


def require_value(answer, expected):
    require(device.code_of(answer) == 0 and answer.get("readValue") == expected,
            "%s was answered %r, not %r" % (answer.get("symbol"), answer, expected))


def wait_mapped(server):
    seen = []

    def mapped():
        seen[:] = ask(server, command("MAIN::nCounter"))
        return len(seen) == 1 and device.code_of(seen[0]) == 0

    e2e.wait_until(mapped, "PLC1::MAIN::nCounter never read: %r" % seen, e2e.PATIENCE_SECONDS)


def check_bad_string(server):
    good, bad, counter = ask(server, command("MAIN::sGood"), command("MAIN::sBad"), command("MAIN::nCounter"))
    require_value(good, "Line 1")
    require_not_utf8(bad, "MAIN.sBad")
    require_value(counter, 7)
    require(reason_of(bad) == "String value is not valid UTF-8. [MAIN.sBad]", "the reason is %r" % reason_of(bad))

    text, good_output, getter, counter = ask(server, command("MAIN::fbText#M_Text"), command("MAIN::fbText#M_Good"),
                                             command("MAIN::fbText::Text"), command("MAIN::nCounter"))
    require(device.code_of(text) == INVALID_DATA and "not valid UTF-8" in reason_of(text) and
            "[MAIN.fbText#M_Text]" in reason_of(text) and text.get("readValue") is None, "M_Text was answered %r" % text)
    require(device.code_of(good_output) == 0, "M_Good was answered %r" % good_output)
    require(device.code_of(getter) == INVALID_DATA and "not valid UTF-8" in reason_of(getter) and
            getter.get("readValue") is None, "the getter Text was answered %r" % getter)
    require_value(counter, 7)
    asyncio.run(subscribe_with_bad_string(server))


async def subscribe_with_bad_string(server):
    import websockets

    async with websockets.connect("ws://127.0.0.1:%d/" % server.port, open_timeout=e2e.PATIENCE_SECONDS) as socket:
        await socket.send(json.dumps({"requestType": "Subscription", "intervalTime": 200, "id": 9, "commands": [
            command("MAIN::sGood"), command("MAIN::sBad"), command("MAIN::nCounter")]}))
        deadline = time.monotonic() + e2e.PATIENCE_SECONDS
        seen = []
        while time.monotonic() < deadline:
            answer = json.loads(await asyncio.wait_for(socket.recv(), deadline - time.monotonic()))
            if answer.get("id") != 9:
                continue
            seen.append(answer)
            by_symbol = {entry.get("symbol"): entry for entry in answer.get("commands") or []}
            if "PLC1::MAIN::sBad" not in by_symbol:
                continue
            require_not_utf8(by_symbol["PLC1::MAIN::sBad"], "MAIN.sBad")
            require_value(by_symbol.get("PLC1::MAIN::sGood") or {}, "Line 1")
            require_value(by_symbol.get("PLC1::MAIN::nCounter") or {}, 7)
            return
        raise e2e.Failure("the subscription never answered its three values: %r" % seen)


# (variable, written value, what it reads back as, or None: refused and left as it was)
WRITES = [
    ("MAIN::tTime", "PT2.5S", "PT2.5S"),
    ("MAIN::tTime", 2500, "PT2.5S"),
    ("MAIN::tTime", {"x": 1}, None),
    ("MAIN::tTime", "soon", None),
    ("MAIN::ltTime", "PT0.25S", "PT0.25S"),
    ("MAIN::ltTime", 1500, "PT1.5S"),
    ("MAIN::ltTime", [1], None),
    ("MAIN::dtStamp", "2021-01-01T00:00:00Z", "2021-01-01T00:00:00Z"),
    ("MAIN::dtStamp", 1609459200, None),
    ("MAIN::bFlag", 1, True),
    ("MAIN::bFlag", "false", False),
    ("MAIN::bFlag", "TRUE", True),
    ("MAIN::bFlag", 0, False),
    ("MAIN::bFlag", "yes", None),
    ("MAIN::bFlag", 2, None),
]


def check_writes(server, simulator):
    for symbol, value, expected in WRITES:
        before = ask(server, command(symbol))[0].get("readValue")
        (answer,) = ask(server, command(symbol, value))
        path = symbol.replace("::", ".")
        if expected is None:
            require(device.code_of(answer) == INVALID_DATA and reason_of(answer) == NOT_CONVERTIBLE % path,
                    "writing %r to %s was answered %r" % (value, symbol, answer))
            after = ask(server, command(symbol))[0].get("readValue")
            require(after == before, "%s changed from %r to %r with a refused write" % (symbol, before, after))
        else:
            require(device.code_of(answer) == 0 and answer.get("readValue") == expected,
                    "writing %r to %s was answered %r, not %r" % (value, symbol, answer, expected))
    held = simulator.control({"op": "get", "symbol": "MAIN.bFlag"})
    require(held.get("value") is False, "the simulator holds %r" % held)

    # A method's parameters and a property's setter convert and refuse alike.
    (called,) = ask(server, command("MAIN::fbText#M_Set", {"tWait": "PT3S", "bFlag": "True"}))
    require(device.code_of(called) == 0, "M_Set was answered %r" % called)
    held = simulator.control({"op": "get", "symbol": "MAIN.fbText"}).get("value") or {}
    require(held.get("tWait") == 3000 and held.get("bFlag") is True, "after M_Set the simulator holds %r" % held)
    (called,) = ask(server, command("MAIN::fbText#M_Set", {"tWait": {"x": 1}, "bFlag": True}))
    require(device.code_of(called) == INVALID_DATA and reason_of(called) == NOT_CONVERTIBLE % "MAIN.fbText#M_Set",
            "M_Set with an object for tWait was answered %r" % called)
    wait, flag = ask(server, command("MAIN::fbText::Wait", 1250), command("MAIN::fbText::Flag", "no"))
    require(device.code_of(wait) == 0, "the setter Wait was answered %r" % wait)
    require(device.code_of(flag) == INVALID_DATA and reason_of(flag) == NOT_CONVERTIBLE % "MAIN.fbText.Flag",
            "the setter Flag with 'no' was answered %r" % flag)
    held = simulator.control({"op": "get", "symbol": "MAIN.fbText"}).get("value") or {}
    require(held.get("tWait") == 1250 and held.get("bFlag") is True, "after the setters the simulator holds %r" % held)


def case_device_value_checks(server):
    """A string that is not UTF-8 fails its own command only; writes are converted or refused."""
    simulator = upload.ControlledSimulator(server.work)
    try:
        os.environ["ZTPYX_ROUTER"] = simulator.router
        server.start(options=["--requireAuth=0"])
        e2e.events_once_started(server)
        answer = device.call(server, "OrvixPyx.Config::RUNTIMES", RUNTIMES)
        require(device.code_of(answer) == 0, "writing RUNTIMES was answered %r" % answer)
        answer = device.call(server, "OrvixSrv.Config::SYMBOLS::PLC1", SYMBOL)
        require(device.code_of(answer) == 0, "writing the symbol PLC1 was answered %r" % answer)
        upload.wait_for_state(server, "PLC1", "Good")
        wait_mapped(server)
        check_bad_string(server)
        check_writes(server, simulator)
        e2e.stop_cleanly(server)
    finally:
        simulator.kill()


CASES = {
    "device_value_checks": case_device_value_checks,
}


def main():
    e2e.CASES.update(CASES)
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
