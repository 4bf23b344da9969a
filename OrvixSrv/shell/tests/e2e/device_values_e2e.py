#!/usr/bin/python3
"""Controller variables through the real program: a runtime of the simulated device over TCP and a server symbol
mapped to it, read, written, subscribed and called over the WebSocket, and read by a page of the project in
headless Chromium (the harness of server_e2e.py; the test starts the simulator and the server itself and ends
both by process id).

    ORVIX_PYX_SIMULATOR=PATH ORVIX_PYX_SAMPLE=FILE device_values_e2e.py --program PATH --project DIR CASE
"""

import asyncio
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import config_pages_e2e as pages  # noqa: E402
import device_e2e as device  # noqa: E402
import device_upload_e2e as upload  # noqa: E402
import server_e2e as e2e  # noqa: E402
from server_e2e import require  # noqa: E402

RUNTIMES = {"PLC1": {"NETID": "5.23.100.7.1.1", "PORT": 851, "ENABLED": True}}
# The server checks a write against the symbol's schema. Until the extension describes its runtimes' types
# (GetSchema), the symbol carries a schema of its own for the variables written here.
INTEGER = {"type": "integer"}
SYMBOL = {"DOMAIN": "OrvixPyx", "MAPPING": "PLC1", "ACCESS": 3, "SCHEMA": {"type": "object", "properties": {
    "MAIN": {"type": "object", "properties": {
        "nCounter": INTEGER, "nSecret": INTEGER,
        "stMotor": {"type": "object", "properties": {"bOn": {"type": "boolean"}, "nSpeed": INTEGER}},
        "fbPump#M_Start": {"type": "object", "properties": {"nSpeed": INTEGER}}}}}}}
VALUE_OUT_OF_RANGE = 0x100030
SYMBOL_HIDDEN = 0x10003F

PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>PLC1 name</title></head>
<body><p id="value"></p><p id="status">Connecting</p>
<script>
  // Reads a controller variable through the server symbol PLC1 and shows it.
  const socket = new WebSocket("ws://" + location.host + "/");
  socket.onopen = () => socket.send(JSON.stringify({requestType: "ReadWrite", commands: [
    {symbol: "PLC1::MAIN::sName", commandOptions: ["SendErrorMessage"]}]}));
  socket.onmessage = (message) => {
    const command = (JSON.parse(message.data).commands || [])[0] || {};
    if (command.error) { document.getElementById("status").textContent = JSON.stringify(command.error); return; }
    document.getElementById("value").textContent = command.readValue;
    document.getElementById("status").textContent = "answered";
  };
</script></body></html>
"""


def one(server, symbol, write=None):
    command = {"symbol": symbol, "commandOptions": ["SendErrorMessage"]}
    if write is not None:
        command["writeValue"] = write
    (answer,) = e2e.ask_commands(server, {"requestType": "ReadWrite", "commands": [command]})
    return answer


def read_value(server, symbol, write=None):
    answer = one(server, symbol, write)
    require(device.code_of(answer) == 0, "%s was answered %r" % (symbol, answer))
    return answer.get("readValue")


def check_reads_and_writes(server, simulator):
    # The symbol PLC1 is committed once the server has asked the extension about it.
    seen = {}

    def mapped():
        seen.update(one(server, "PLC1::MAIN::nCounter"))
        return device.code_of(seen) == 0

    e2e.wait_until(mapped, "PLC1::MAIN::nCounter never read: %r" % seen, e2e.PATIENCE_SECONDS)
    for symbol, expected in (("PLC1::MAIN::nCounter", 7), ("PLC1::MAIN::sName", "Line 1"),
                             ("PLC1::MAIN::aValues[0]", 1), ("PLC1::MAIN::stMotor", {"bOn": False, "nSpeed": 1500})):
        seen = read_value(server, symbol)
        require(seen == expected, "%s reads %r" % (symbol, seen))
    require(read_value(server, "PLC1::MAIN::nCounter", 8) == 8, "the write of nCounter read back otherwise")
    got = simulator.control({"op": "get", "symbol": "MAIN.nCounter"})
    require(got.get("value") == 8, "the simulator holds %r" % got)
    motor = read_value(server, "PLC1::MAIN::stMotor", {"nSpeed": 1600})
    require(motor == {"bOn": False, "nSpeed": 1600}, "the partial structure write read back %r" % motor)

    refused = one(server, "PLC1::MAIN::nCounter", 40000)
    error = refused.get("error") or {}
    require(error.get("code") == VALUE_OUT_OF_RANGE and
            "Value out of range: 40000 > 32767. [MAIN.nCounter]" in json.dumps(error),
            "writing 40000 was answered %r" % refused)
    hidden = one(server, "PLC1::MAIN::nSecret", 1)
    require(device.code_of(hidden) == SYMBOL_HIDDEN, "writing the hidden variable was answered %r" % hidden)

    started = read_value(server, "PLC1::MAIN::fbPump#M_Start", {"nSpeed": 900})
    require(started is True, "M_Start answered %r" % started)
    speed = read_value(server, "PLC1::MAIN::fbPump::Speed")
    require(speed == 900, "the property Speed reads %r after M_Start" % speed)


async def subscribe_and_change(server, simulator):
    import websockets

    async with websockets.connect("ws://127.0.0.1:%d/" % server.port, open_timeout=e2e.PATIENCE_SECONDS) as socket:
        await socket.send(json.dumps({"requestType": "Subscription", "intervalTime": 200, "id": 7,
                                      "commands": [{"symbol": "PLC1::MAIN::nCounter"}]}))
        deadline = time.monotonic() + e2e.PATIENCE_SECONDS
        changed = False
        seen = []
        while time.monotonic() < deadline:
            answer = json.loads(await asyncio.wait_for(socket.recv(), deadline - time.monotonic()))
            if answer.get("id") != 7:
                continue
            values = [command.get("readValue") for command in answer.get("commands") or [] if "readValue" in command]
            seen.extend(values)
            if 42 in values:
                return
            if not changed and values:
                simulator.control({"op": "set", "symbol": "MAIN.nCounter", "value": 42})
                changed = True
        raise e2e.Failure("the subscription never saw 42: %r" % seen)


def case_device_values(server):
    """Reads, writes, a method call and a property of PLC1 through the server symbol; a subscription sees the
    device's change; a page of the project in Chromium shows a variable."""
    with open(os.path.join(server.work, "project", "plc_name.html"), "w") as file:
        file.write(PAGE)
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

        check_reads_and_writes(server, simulator)
        asyncio.run(subscribe_and_change(server, simulator))

        profile = tempfile.mkdtemp(prefix="chromium-", dir=server.work)
        asyncio.run(show_in_browser(server, profile))
        e2e.stop_cleanly(server)
    finally:
        simulator.kill()


async def show_in_browser(server, profile):
    async with pages.Browser(profile) as browser:
        await browser.call("Page.navigate", url=server.url() + "plc_name.html")
        await browser.wait_for("document.getElementById('status').textContent === 'answered' && "
                               "document.getElementById('value').textContent === 'Line 1'", "MAIN.sName in the page")


CASES = {
    "device_values": case_device_values,
}


def main():
    e2e.CASES.update(CASES)
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
