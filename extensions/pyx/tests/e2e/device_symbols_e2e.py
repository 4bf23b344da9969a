#!/usr/bin/python3
"""The device extension's symbol schemas in the real program, against the simulated runtime over TCP (the
harness of the server's own end-to-end tests: a fresh working directory, 127.0.0.1, free ports). ListSymbols
and GetSchema describe the runtime PLC1 as its server symbol sees it, and a simulated restart of the runtime with
a changed program is uploaded again. The test starts the simulator and the server itself and ends both by
process id.

    ORVIX_PYX_SIMULATOR=PATH ORVIX_PYX_SAMPLE=FILE device_symbols_e2e.py --harness DIR --program PATH \
        --project DIR CASE

ORVIX_PYX_SAMPLE names the sample plant; its second version plant-v2.json lies beside it. --harness names the
folder of the server's end-to-end tests, whose harness this file uses.
"""

import json
import os
import sys


def harness_folder():
    # The harness reads the remaining arguments itself; this one is only for the import.
    if "--harness" not in sys.argv:
        sys.exit("device_symbols_e2e.py needs --harness DIR")
    at = sys.argv.index("--harness")
    folder = sys.argv[at + 1]
    del sys.argv[at:at + 2]
    return folder


sys.path.insert(0, harness_folder())

import device_e2e as device  # noqa: E402
import device_upload_e2e as upload  # noqa: E402
import server_e2e as e2e  # noqa: E402
from server_e2e import require  # noqa: E402

RUNTIME = "PLC1"
RUNTIMES = {RUNTIME: {"NETID": "5.23.100.7.1.1", "PORT": 851, "ENABLED": True}}
SYMBOL = {"DOMAIN": "OrvixPyx", "MAPPING": RUNTIME, "ACCESS": 3}
RUN_STATE = 5
STOP_STATE = 6
INVALID_RUNTIME = 0x100033
INVALID_SYMBOL = 0x100036
MAPPED_NAME_TEXT = ("No runtime with name 'PLC1.MAIN' configured. Make sure this is a symbol path, not the name of "
                    "a mapped symbol.")
REFERENCE_PREFIX = "#/definitions/"


def second_sample():
    return os.path.join(os.path.dirname(os.path.abspath(os.environ["ORVIX_PYX_SAMPLE"])), "plant-v2.json")


def one(server, symbol, write=None):
    command = {"symbol": symbol, "commandOptions": ["SendErrorMessage"]}
    if write is not None:
        command["writeValue"] = write
    (answer,) = e2e.ask_commands(server, {"requestType": "ReadWrite", "commands": [command]})
    return answer


def keywords(node, definitions, depth=0):
    """The keywords of a schema node with its references and "allOf" parts followed, the node's own winning."""
    require(depth < 32, "the schema's references never end")
    if not isinstance(node, dict):
        return {}
    merged = {}
    reference = node.get("$ref")
    if isinstance(reference, str):
        require(reference.startswith(REFERENCE_PREFIX), "a reference reads %r" % reference)
        key = reference[len(REFERENCE_PREFIX):].replace("%20", " ")
        require(key in definitions, "the reference %r names no definition of %r" % (reference, sorted(definitions)))
        merged.update(keywords(definitions[key], definitions, depth + 1))
    for part in node.get("allOf") or []:
        merged.update(keywords(part, definitions, depth + 1))
    merged.update({name: value for name, value in node.items() if name not in ("$ref", "allOf")})
    return merged


def members_of(node, definitions):
    return keywords(node, definitions).get("properties") or {}


def list_symbols(server):
    answer = device.call(server, "OrvixPyx.ListSymbols")
    require(device.code_of(answer) == 0, "ListSymbols was answered %r" % answer)
    listing = answer.get("readValue") or {}
    definitions = listing.get("definitions") or {}
    runtimes = listing.get("properties") or {}
    require(list(runtimes) == [RUNTIME], "ListSymbols lists the runtimes %r" % list(runtimes))
    return runtimes[RUNTIME], definitions, json.dumps(listing)


def check_listing(server):
    runtime, definitions, text = list_symbols(server)
    top = members_of(runtime, definitions)
    # Beside the program's own, the runtime's application information.
    require({"GVL", "MAIN"} <= set(top), "PLC1 lists %r" % sorted(top))
    main = members_of(top["MAIN"], definitions)
    require({"nCounter", "aValues", "stMotor", "fbPump"} <= set(main), "MAIN lists %r" % sorted(main))
    require("nSecret" not in text, "the hidden MAIN.nSecret is in the listing: %s" % text)
    require("bReady" in members_of(top["GVL"], definitions), "GVL lists %r" % members_of(top["GVL"], definitions))


def check_schemas(server):
    answer = device.call(server, "OrvixPyx.GetSchema", "PLC1::MAIN::aValues")
    require(device.code_of(answer) == 0, "GetSchema of MAIN.aValues was answered %r" % answer)
    schema = answer.get("readValue") or {}
    array = keywords(schema, schema.get("definitions") or {})
    require(array.get("type") == "array" and array.get("minItems") == 10 and array.get("startOffset") == 1,
            "MAIN.aValues has the schema %r" % schema)

    mapped = device.call(server, "OrvixPyx.GetSchema", "PLC1.MAIN")
    error = mapped.get("error") or {}
    require(error.get("code") == INVALID_RUNTIME and error.get("reason") == MAPPED_NAME_TEXT,
            "GetSchema of the mapped name was answered %r" % mapped)


def write_control(server, state):
    answer = device.call(server, "OrvixPyx.PyxSyncWriteControlReq",
                         {"Runtime": RUNTIME, "PyxState": state, "DeviceState": 0, "WriteData": ""})
    require(device.code_of(answer) == 0, "write-control %d was answered %r" % (state, answer))


def restart_with_second_program(server, simulator):
    """Stop, the changed program loaded, Run: the watcher sees the new symbol version and uploads again."""
    write_control(server, STOP_STATE)
    simulator.control({"op": "load", "description": second_sample()})
    write_control(server, RUN_STATE)
    seen = {}

    def reloaded():
        seen.clear()
        seen.update(one(server, "PLC1::MAIN::nAdded"))
        return device.code_of(seen) == 0 and seen.get("readValue") == 5

    e2e.wait_until(reloaded, "MAIN.nAdded never read 5: %r\n%s" % (seen, server.output()), e2e.PATIENCE_SECONDS)
    gone = one(server, "PLC1::GVL::bReady")
    require(device.code_of(gone) == INVALID_SYMBOL, "the removed GVL.bReady was answered %r" % gone)

    listed = {}

    def listed_again():
        runtime, definitions, _ = list_symbols(server)
        listed.clear()
        listed.update(members_of(members_of(runtime, definitions).get("MAIN"), definitions))
        return "nAdded" in listed

    e2e.wait_until(listed_again, "ListSymbols never listed MAIN.nAdded: %r" % sorted(listed), e2e.PATIENCE_SECONDS)


def case_device_symbols(server):
    """ListSymbols lists PLC1's program and globals without the hidden variable; GetSchema answers an array's
    schema and refuses the name of a mapped symbol with its hint; a restart with a changed program shows the new
    variable and no longer the removed one."""
    simulator = upload.ControlledSimulator(server.work)
    try:
        os.environ["ZTPYX_ROUTER"] = simulator.router
        server.start()
        e2e.events_once_started(server)
        answer = device.call(server, "OrvixPyx.Config::RUNTIMES", RUNTIMES)
        require(device.code_of(answer) == 0, "writing RUNTIMES was answered %r" % answer)
        answer = device.call(server, "OrvixSrv.Config::SYMBOLS::" + RUNTIME, SYMBOL)
        require(device.code_of(answer) == 0, "writing the symbol PLC1 was answered %r" % answer)
        upload.wait_for_state(server, RUNTIME, "Good")

        check_listing(server)
        check_schemas(server)
        restart_with_second_program(server, simulator)
        e2e.stop_cleanly(server)
    finally:
        simulator.kill()


CASES = {
    "device_symbols": case_device_symbols,
}


def main():
    e2e.CASES.update(CASES)
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
