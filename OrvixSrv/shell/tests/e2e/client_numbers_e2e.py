#!/usr/bin/python3
"""Counts, sizes, ids and schema keywords reach clients as JSON numbers, in the real program against the
simulated runtime over TCP (the harness of server_e2e.py: a fresh working directory, 127.0.0.1, free ports):
the session listing, a subscription's log entry, the logger's Diagnostics, the server record's pid and the
device's symbol schemas, which the server's own schema compiler then takes (a dry run of AddSymbols and an
AddSymbol with AUTOMAP). A LINT variable keeps the 64-bit form of its read value. The test starts the
simulator and the server itself and ends both by process id.

    ORVIX_PYX_SIMULATOR=PATH ORVIX_PYX_SAMPLE=FILE client_numbers_e2e.py --program PATH --project DIR CASE

ORVIX_PYX_SAMPLE names the sample plant, which the test extends by the types it needs.
"""

import asyncio
import base64
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import device_e2e as device  # noqa: E402
import device_upload_e2e as upload  # noqa: E402
import server_e2e as e2e  # noqa: E402
from server_e2e import require  # noqa: E402

RUNTIME = "PLC1"
RUNTIMES = {RUNTIME: {"NETID": "5.23.100.7.1.1", "PORT": 851, "ENABLED": True}}
SYMBOL = {"DOMAIN": "OrvixPyx", "MAPPING": RUNTIME, "ACCESS": 3}
INVALID_PARAMETER = 269
UNKNOWN_SUBSCRIPTION = 6014
SUBSCRIPTION_ID = 41
# Beyond 32 bits, so a 64-bit node would be needed if the value were not a number a double holds.
WIDE_VALUE = 5000000000
LINT_VALUE = 5000000000123
# The keywords the schema syntax check takes only as Int (or as a whole Double).
INTEGER_KEYWORDS = ("maxLength", "minLength", "minItems", "maxItems", "propertyOrder", "displayAsMatrix")


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def is_integer(value):
    return isinstance(value, int) and not isinstance(value, bool)


def extended_sample(work):
    """The sample plant with a STRING(10), a LINT variable, an enumeration beyond 32 bits and a function block
    whose first member is a BOOL."""
    with open(os.environ["ORVIX_PYX_SAMPLE"]) as file:
        plant = json.load(file)
    runtime = next(r for r in plant["devices"][0]["runtimes"] if r["port"] == 851)
    for declared in runtime["types"]:
        if declared["name"] == "FB_Pump":
            declared["members"].insert(0, {"name": "bRunning", "type": "BOOL"})
    runtime["types"].append({"name": "E_Wide", "kind": "enum", "type": "LINT",
                             "values": [{"name": "Five", "value": WIDE_VALUE}, {"name": "Minus", "value": -3}]})
    runtime["symbols"] += [
        {"name": "MAIN.sLabel", "type": "STRING(10)", "value": "pump"},
        {"name": "MAIN.nBig", "type": "LINT", "value": LINT_VALUE},
        {"name": "MAIN.eWide", "type": "E_Wide", "value": "Five"},
    ]
    path = os.path.join(work, "plant-numbers.json")
    with open(path, "w") as file:
        json.dump(plant, file)
    return path


async def answered(client, commands, request_type="ReadWrite"):
    answer = await client.ask(request_type, commands)
    require(not e2e.errors_of(answer), "%s failed: %r" % ([c["symbol"] for c in commands], answer))
    return answer["commands"]


async def one(client, symbol, write=None):
    command = {"symbol": symbol, "commandOptions": ["SendErrorMessage"]}
    if write is not None:
        command["writeValue"] = write
    answer = await client.ask("ReadWrite", [command])
    return answer["commands"][0]


async def subscribe(client):
    """A subscription of this connection, its first answer awaited."""
    await client.connection.send(json.dumps({"requestType": "Subscription", "intervalTime": 1000,
                                             "id": SUBSCRIPTION_ID,
                                             "commands": [{"symbol": e2e.PROJECT_NAME_SYMBOL}]}))
    deadline = time.monotonic() + e2e.PATIENCE_SECONDS
    while True:
        answer = json.loads(await asyncio.wait_for(client.connection.recv(), deadline - time.monotonic()))
        if answer.get("id") == SUBSCRIPTION_ID:
            return


async def check_session_listing(client):
    (listing,) = await answered(client, [{"symbol": "ListActiveSessions", "writeValue": {"readValueJsonLength": True}}])
    entries = list(((listing.get("readValue") or {}).get("subscriptions") or {}).values())
    ours = [entry for entry in entries if entry.get("type") == "Subscription"]
    require(len(ours) == 1, "ListActiveSessions lists the subscriptions %r" % entries)
    entry = ours[0]
    require(entry.get("clientCount") == 1 and is_integer(entry.get("clientCount")),
            "the subscription's clientCount is %r" % entry)
    lengths = [command.get("readValueJsonLength") for command in entry.get("commands") or []]
    require(lengths and all(is_integer(length) and length > 0 for length in lengths),
            "the commands' readValueJsonLength are %r" % entry)
    require(entry.get("readValueJsonLength") == sum(lengths) and is_integer(entry.get("readValueJsonLength")),
            "the subscription's readValueJsonLength is %r" % entry)
    # Every number of the listing is one: no base64 text stands for a count.
    for entry in entries:
        for key in ("id", "clientCount", "intervalTime", "readValueJsonLength"):
            require(key not in entry or is_number(entry[key]), "ListActiveSessions answers %s as %r" % (key, entry))


async def check_subscription_log(client):
    update = await one(client, "UpdateEventsSubscription", UNKNOWN_SUBSCRIPTION)
    require(device.code_of(update) == INVALID_PARAMETER, "UpdateEventsSubscription was answered %r" % update)
    seen = []

    async def logged():
        seen[:] = await client.events("SUBSCRIPTION_ERROR_UPDATE")
        return bool(seen)

    deadline = time.monotonic() + e2e.PATIENCE_SECONDS
    while not await logged():
        require(time.monotonic() < deadline, "SUBSCRIPTION_ERROR_UPDATE was never logged")
        await asyncio.sleep(0.2)
    parameter = e2e.entry_parameters(seen[0]).get("0")
    require(parameter == UNKNOWN_SUBSCRIPTION and is_integer(parameter),
            "SUBSCRIPTION_ERROR_UPDATE holds the parameter %r" % seen[0])


async def check_records(client, server):
    (diagnostics,) = await answered(client, [{"symbol": "OrvixSqliteLogger.Diagnostics"}])
    totals = (diagnostics.get("readValue") or {}).get("allDomains") or {}
    for key in ("databaseSize", "persistentDatabaseSize"):
        require(is_integer(totals.get(key)) and totals[key] > 0,
                "the logger's Diagnostics answers %s as %r" % (key, diagnostics))
    (information,) = await answered(client, [{"symbol": "GetServerInformation"}])
    pid = (information.get("readValue") or {}).get("pid")
    require(pid == server.process.pid and is_integer(pid), "GetServerInformation answers %r" % information)


def keyword_values(node, path=""):
    """(path, value) of every integer keyword in a schema tree."""
    if isinstance(node, dict):
        for key, value in node.items():
            if key in INTEGER_KEYWORDS:
                yield path + "::" + key, value
            yield from keyword_values(value, path + "::" + key)
    elif isinstance(node, list):
        for index, value in enumerate(node):
            yield from keyword_values(value, "%s::%d" % (path, index))


async def check_device_listing(client):
    (listing,) = await answered(client, [{"symbol": "OrvixPyx.ListSymbols"}])
    definitions = (listing.get("readValue") or {}).get("definitions") or {}
    found = list(keyword_values(definitions))
    wrong = [(path, value) for path, value in found if not is_integer(value)]
    require(found and not wrong, "the device listing answers the keywords %r" % wrong)
    text = json.dumps(definitions)
    require('"maxLength": 10' in text, "no STRING(10) definition with maxLength 10 in %s" % text[:3000])
    pump = definitions.get(RUNTIME + ".FB_Pump") or {}
    members = pump.get("properties") or {}
    orders = {name: [part.get("propertyOrder") for part in member.get("allOf") or [] if "propertyOrder" in part]
              for name, member in members.items()}
    require(orders.get("bRunning") == [1] and orders.get("nSpeedSet") == [2],
            "FB_Pump's members are ordered %r: %r" % (orders, pump))
    wide = definitions.get(RUNTIME + ".E_Wide") or {}
    require(wide.get("type") == "integer" and wide.get("enum") == [WIDE_VALUE, -3]
            and all(is_number(value) for value in wide.get("enum")),
            "E_Wide has the schema %r" % wide)


async def check_compiled(client):
    """The device's schemas pass the server's schema compiler: a dry run of AddSymbols compiles the whole tree,
    an AddSymbol with AUTOMAP the schema of a function block."""
    dry = await one(client, "AddSymbols", {"domain": "OrvixPyx", "dryRun": True})
    require(device.code_of(dry) == 0, "the dry run of AddSymbols was answered %r" % dry)
    # No variable of the sample asks for a symbol of its own ("addSymbol"), so the dry run lists none.
    require(dry.get("readValue") == {}, "the dry run lists %r" % dry)
    await answered(client, [{"symbol": "OrvixSrv.Config::SYMBOLS::" + RUNTIME, "writeValue": SYMBOL}])
    mapped = await one(client, "AddSymbol", {"NAME": "Pump", "DOMAIN": "OrvixPyx",
                                             "MAPPING": RUNTIME + "::MAIN::fbPump", "AUTOMAP": True})
    require(device.code_of(mapped) == 0, "AddSymbol with AUTOMAP of FB_Pump was answered %r" % mapped)
    running = await one(client, "Pump::bRunning")
    require(device.code_of(running) == 0 and running.get("readValue") is False,
            "the mapped Pump::bRunning reads %r" % running)


async def check_lint_variable(client):
    read = await one(client, RUNTIME + "::MAIN::nBig")
    value = read.get("readValue")
    require(device.code_of(read) == 0 and isinstance(value, str), "MAIN.nBig reads %r" % read)
    require(int.from_bytes(base64.b64decode(value), "little", signed=True) == LINT_VALUE,
            "MAIN.nBig reads %r, not the 8 bytes of %d" % (value, LINT_VALUE))


async def walk(server):
    client = await e2e.connect(server)
    await answered(client, [{"symbol": "Login", "writeValue": {"userName": e2e.ADMINISTRATOR,
                                                              "password": e2e.ADMIN_PASSWORD}}])
    await subscribe(client)
    await check_session_listing(client)
    await check_subscription_log(client)
    await check_records(client, server)
    await check_device_listing(client)
    await check_compiled(client)
    await check_lint_variable(client)
    await client.connection.close()


def case_client_numbers(server):
    """The answers that carried counts, sizes, ids and keywords as base64 texts carry numbers; the device's
    schemas compile; a LINT variable still reads in its 64-bit form."""
    os.environ["ORVIX_PYX_SAMPLE"] = extended_sample(server.work)
    code, out, err = server.run_once("--initializeAdminPassword=" + e2e.ADMIN_PASSWORD)
    require(code == 0, "--initializeAdminPassword exited with %d\n%s%s" % (code, out, err))
    # The server's diagnostics entries are kept, SUBSCRIPTION_ERROR_UPDATE among them.
    e2e.set_config(server, "DIAGNOSTICS_DOMAINS=" + json.dumps(["OrvixSrv"]))
    simulator = device.Simulator(server.work)
    try:
        os.environ["ZTPYX_ROUTER"] = simulator.router
        server.start()
        e2e.events_once_started(server)
        answer = device.call(server, "OrvixPyx.Config::RUNTIMES", RUNTIMES)
        require(device.code_of(answer) == 0, "writing RUNTIMES was answered %r" % answer)
        upload.wait_for_state(server, RUNTIME, "Good")
        asyncio.run(walk(server))
        e2e.stop_cleanly(server)
    finally:
        simulator.kill()


CASES = {
    "client_numbers": case_client_numbers,
}


def main():
    e2e.CASES.update(CASES)
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
