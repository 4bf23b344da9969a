#!/usr/bin/python3
"""The server's symbol commands on the real program, over WebSocket on 127.0.0.1 without login: adding mapped
symbols, the symbol listings, whether a mapped symbol is outdated, and the definitions upkeep.

    symbol_commands_e2e.py --program PATH --project DIR CASE

Every case runs in a fresh temporary working directory through the harness of server_e2e.py beside it.
"""

import asyncio
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e  # noqa: E402
from server_e2e import PATIENCE_SECONDS, Client, require, stop_cleanly  # noqa: E402

INVALID_PARAMETER = 269
INVALID_SYMBOL = 293
INVALID_DOMAIN = 2050
DYNAMIC_REFUSAL = ("All symbols added via the 'AddSymbol' function symbol are dynamic. It is not possible to set the "
                   "'DYNAMIC' field explicitly.")


def error_of(command):
    return command.get("error") or {}


def read_of(command):
    require("error" not in command, "%s failed: %r" % (command.get("symbol"), command))
    return command.get("readValue")


async def connect(server):
    import websockets

    return Client(await websockets.connect("ws://127.0.0.1:%d/" % server.port, open_timeout=30, max_size=None))


async def one(client, command):
    """The answer of a ReadWrite request of one command."""
    answer = await client.ask("ReadWrite", [command])
    commands = answer.get("commands") or []
    require(len(commands) == 1, "the answer holds no command: %r" % answer)
    return commands[0]


async def add_symbols(client):
    """AddSymbol names and completes a symbol of a domain that is not loaded; its refusals carry their texts."""
    added = await one(client, {"symbol": "AddSymbol", "writeValue": {"DOMAIN": "PLC1", "MAPPING": "Main::values[3]"}})
    require(read_of(added) == {"name": "PLC1.Main.values.3"}, "AddSymbol answered %r" % added)
    stored = read_of(await one(client, {"symbol": "OrvixSrv.Config::SYMBOLS::PLC1.Main.values.3"}))
    require(stored.get("ACCESS") == 3 and stored.get("DYNAMIC") is True and stored.get("SCHEMA") == {}
            and stored.get("DOMAIN") == "PLC1" and stored.get("MAPPING") == "Main::values[3]",
            "the new symbol is stored as %r" % stored)

    refusals = [
        ({"symbol": "AddSymbol", "writeValue": {"DOMAIN": "PLC1", "MAPPING": "Main::x", "DYNAMIC": True}},
         INVALID_PARAMETER, DYNAMIC_REFUSAL),
        ({"symbol": "AddSymbol", "writeValue": {"DOMAIN": "PLC1", "MAPPING": "Main::x", "AUTOMAP": True}},
         INVALID_DOMAIN, "Symbol domain 'PLC1' not found."),
        ({"symbol": "AddSymbols", "writeValue": {"domain": "PLC1"}}, INVALID_DOMAIN,
         "Domain 'PLC1' does not exist or is not initialized."),
        ({"symbol": "RefreshDefinitions", "writeValue": 5}, INVALID_PARAMETER, None),
    ]
    for command, code, reason in refusals:
        answer = await one(client, command)
        error = error_of(answer)
        require(error.get("code") == code, "%r was answered %r" % (command, answer))
        require(reason is None or error.get("reason") == reason, "%r was refused with %r" % (command, answer))


async def listings(client):
    """The listings show the new symbol; ListInternalSymbols answers the server's own symbols."""
    names = read_of(await one(client, {"symbol": "ListSymbolNames", "writeValue": {"domain": "PLC1"}}))
    require(names == ["PLC1.Main.values.3"], "ListSymbolNames for PLC1 answered %r" % names)
    everything = read_of(await one(client, {"symbol": "ListSymbolNames"}))
    require("PLC1.Main.values.3" in everything and "AddSymbol" in everything, "ListSymbolNames answered %r" %
            everything)

    internal = read_of(await one(client, {"symbol": "ListInternalSymbols"}))
    properties = (internal.get("OrvixSrv") or {}).get("properties") or {}
    require("AddSymbol" in properties and "Config" in properties, "ListInternalSymbols answered %r" %
            sorted(internal))
    require(properties["Config"].get("visibility") == "HideInEngineering", "the server's configuration is listed "
            "as %r" % properties["Config"].get("visibility"))


async def outdated(client):
    """A symbol of a domain that is not loaded is answered SYMBOL_INVALID_DOMAIN in the form of the command's
    version, an unknown one INVALID_SYMBOL, and the outdated listing names it."""
    for version, expected in ((1, "SYMBOL_INVALID_DOMAIN"), (2, {"state": "SYMBOL_INVALID_DOMAIN"})):
        answer = await one(client, {"symbol": "IsSymbolOutdated", "version": version,
                                    "writeValue": {"symbol": "PLC1.Main.values.3"}})
        require(read_of(answer) == expected, "IsSymbolOutdated version %d answered %r" % (version, answer))
    unknown = await one(client, {"symbol": "IsSymbolOutdated", "writeValue": {"symbol": "NoSuchSymbol"}})
    require(error_of(unknown).get("code") == INVALID_SYMBOL, "an unknown symbol was answered %r" % unknown)
    listed = read_of(await one(client, {"symbol": "ListOutdatedSymbols"}))
    require(listed.get("PLC1.Main.values.3") == "SYMBOL_INVALID_DOMAIN", "ListOutdatedSymbols answered %r" % listed)


async def symbol_version(server, client):
    """A subscription of ListSymbols is answered again with a higher symbolVersion once a symbol is added."""
    watcher = await connect(server)
    try:
        await watcher.connection.send(json.dumps({"requestType": "Subscription", "intervalTime": 20, "id": 900,
                                                  "commands": [{"symbol": "ListSymbols"}]}))
        first = None
        deadline = time.monotonic() + PATIENCE_SECONDS
        while first is None:
            answer = json.loads(await asyncio.wait_for(watcher.connection.recv(), deadline - time.monotonic()))
            command = (answer.get("commands") or [{}])[0]
            if "readValue" in command:
                first = command
        require("PLC1.Main.values.3" in (first.get("readValue") or {}), "ListSymbols answered %r" %
                sorted(first.get("readValue") or {}))
        version = (first.get("symbolOptions") or {}).get("symbolVersion")
        require(isinstance(version, int) and version > 0, "ListSymbols gave the version %r" % version)

        added = await one(client, {"symbol": "AddSymbol", "writeValue": {"DOMAIN": "PLC1", "MAPPING": "Main::speed"}})
        require(read_of(added) == {"name": "PLC1.Main.speed"}, "AddSymbol answered %r" % added)
        while True:
            require(time.monotonic() < deadline, "the subscription never showed PLC1.Main.speed")
            answer = json.loads(await asyncio.wait_for(watcher.connection.recv(), deadline - time.monotonic()))
            command = (answer.get("commands") or [{}])[0]
            if "PLC1.Main.speed" in (command.get("readValue") or {}):
                later = (command.get("symbolOptions") or {}).get("symbolVersion")
                require(isinstance(later, int) and later > version, "the version went from %r to %r" %
                        (version, later))
                return
    finally:
        await watcher.connection.close()


async def definitions(client):
    """RemoveUnusedDefinitions lists an unused definition on a dry run and keeps it; without, removes it."""
    definition = {"type": "object", "properties": {"x": {"type": "number"}}}
    written = await one(client, {"symbol": "OrvixSrv.Config::DEFINITIONS::E2E",
                                 "writeValue": {"E2E-Unused": definition}})
    read_of(written)

    dry = read_of(await one(client, {"symbol": "RemoveUnusedDefinitions", "writeValue": {"dryRun": True}}))
    require("E2E-Unused" in dry, "the dry run listed %r" % dry)
    kept = read_of(await one(client, {"symbol": "OrvixSrv.Config::DEFINITIONS::E2E"}))
    require("E2E-Unused" in (kept or {}), "the dry run removed the definition: %r" % kept)

    removed = read_of(await one(client, {"symbol": "RemoveUnusedDefinitions"}))
    require("E2E-Unused" in removed, "RemoveUnusedDefinitions listed %r" % removed)
    left = await one(client, {"symbol": "OrvixSrv.Config::DEFINITIONS"})
    require("E2E-Unused" not in json.dumps(left.get("readValue")), "the definition is still there: %r" % left)


async def all_symbol_commands(server):
    client = await connect(server)
    try:
        await add_symbols(client)
        await listings(client)
        await outdated(client)
        await symbol_version(server, client)
        await definitions(client)
    finally:
        await client.connection.close()


def case_symbol_commands(server):
    server.start(options=["--requireAuth=0"])
    asyncio.run(all_symbol_commands(server))
    stop_cleanly(server)


def main():
    # The harness's entry runs the case in its fresh working directory; it knows the cases of this file too.
    server_e2e.CASES["symbol_commands"] = case_symbol_commands
    return server_e2e.main()


if __name__ == "__main__":
    sys.exit(main())
