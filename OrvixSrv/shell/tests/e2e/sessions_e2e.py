#!/usr/bin/python3
"""Event subscription ids, the symbol versions a client holds, a repeated login, an auto logoff and the server
record of a local client, against the real server on 127.0.0.1 (the harness of server_e2e.py beside it).

    sessions_e2e.py --program PATH --project DIR CASE
"""

import asyncio
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e as e2e  # noqa: E402
from files_e2e import curl  # noqa: E402
from login_e2e import ADMIN_PASSWORD, error_code, login, start_logging_in  # noqa: E402
from server_e2e import ADMINISTRATOR, connect, errors_of, require  # noqa: E402

ID_IN_USE = 273
ALREADY_LOGGED_IN = 4106
SESSION_TIMEOUT = 4107
INSUFFICIENT_ACCESS = 4101
SESSION_ID = "[0-9a-f]{128}"
# The administrator's sessions end after this much idle time.
AUTO_LOGOFF = "PT2S"
AUTO_LOGOFF_SECONDS = 2
PROJECT_NAME = "Sessions project"
FULL_RECORD = {"state", "serverTime", "creatorMode", "serviceMode", "serviceName", "publishInProgress", "endpoints",
               "forceAuthEndpoints", "version", "productVersion", "frameworkApiVersion", "architecture", "pid",
               "projectName", "projectVersion"}


def only_command(answer, what):
    commands = answer.get("commands") or []
    require(len(commands) == 1, "%s was answered %r" % (what, answer))
    return commands[0]


def command_error(command):
    return (command.get("error") or {}).get("code", 0)


# ---- Subscription ids and held versions

async def ids_and_versions(server):
    client = await connect(server)
    events = {"symbol": "SubscribeEvents", "writeValue": 42,
              "filter": [{"path": "name", "comparator": "==", "value": "E2E_SESSIONS_MARK"}]}
    first = only_command(await client.ask("ReadWrite", [events]), "the first SubscribeEvents 42")
    require(command_error(first) == 0, "the first SubscribeEvents 42 was answered %r" % first)
    again = only_command(await client.ask("ReadWrite", [dict(events, filter=[])]), "the second SubscribeEvents 42")
    require(command_error(again) == ID_IN_USE, "the second SubscribeEvents 42 was answered %r" % again)
    # Another connection has ids of its own.
    other = await connect(server)
    elsewhere = only_command(await other.ask("ReadWrite", [events]), "SubscribeEvents 42 elsewhere")
    require(command_error(elsewhere) == 0, "SubscribeEvents 42 on another connection was answered %r" % elsewhere)
    # The first subscription is the one that stands: UnsubscribeEvents ends it, and then the id is free.
    ended = only_command(await client.ask("ReadWrite", [{"symbol": "UnsubscribeEvents", "writeValue": 42}]),
                         "UnsubscribeEvents 42")
    require(command_error(ended) == 0, "UnsubscribeEvents 42 was answered %r" % ended)
    free = only_command(await client.ask("ReadWrite", [events]), "SubscribeEvents 42 after its end")
    require(command_error(free) == 0, "SubscribeEvents 42 after the unsubscription was answered %r" % free)

    # ListSymbols sent back the version it answered leaves the listing out; any other version gets it whole.
    listed = only_command(await client.ask("ReadWrite", [{"symbol": "ListSymbols"}]), "ListSymbols")
    version = e2e.symbol_version(listed)
    require(isinstance(listed.get("readValue"), dict) and "Login" in listed["readValue"],
            "ListSymbols listed %r" % str(listed.get("readValue"))[:300])
    for held, whole in ((version, False), (version - 1, True), (0, True)):
        answer = only_command(await client.ask("ReadWrite", [
            {"symbol": "ListSymbols", "symbolOptions": {"symbolVersion": held}}]), "ListSymbols of %d" % held)
        require(command_error(answer) == 0 and e2e.symbol_version(answer) == version,
                "ListSymbols holding %d was answered %r" % (held, str(answer)[:400]))
        require(isinstance(answer.get("readValue"), dict) == whole and (whole or answer.get("readValue") is None),
                "ListSymbols holding %d (current %d) answered the listing %r" % (held, version,
                                                                               str(answer.get("readValue"))[:200]))

    # GetDefinitions answers the store version into the symbol options a client sends; a client holding an
    # older one is told the current one.
    versions = []
    for namespace in ("server", "general"):
        answer = only_command(await client.ask("ReadWrite", [
            {"symbol": "GetDefinitions", "writeValue": {"type": namespace}, "symbolOptions": {"symbolVersion": 0}}]),
            "GetDefinitions of %s" % namespace)
        require(command_error(answer) == 0 and isinstance((answer.get("readValue") or {}).get("definitions"), dict),
                "GetDefinitions of %s was answered %r" % (namespace, str(answer)[:400]))
        versions.append(e2e.symbol_version(answer))
    require(versions[0] == versions[1] and versions[0] > 0,
            "GetDefinitions answered the store versions %r" % versions)
    for connection in (client, other):
        await connection.connection.close()


def case_ids_and_versions(server):
    """SubscribeEvents of an id the connection already subscribed answers 273 and keeps the first; ListSymbols
    sent back its own version is answered without the listing; GetDefinitions answers the store version."""
    server.start(options=["--requireAuth=0"])
    asyncio.run(ids_and_versions(server))
    e2e.stop_cleanly(server)


# ---- A repeated login and an auto logoff

async def relogin_and_auto_logoff(server):
    admin = await connect(server)
    logged_in = only_command(await admin.ask("ReadWrite", [login(ADMINISTRATOR, ADMIN_PASSWORD)]), "the login")
    session_id = logged_in.get("readValue")
    require(command_error(logged_in) == 0 and re.fullmatch(SESSION_ID, str(session_id)),
            "the login was answered %r" % logged_in)
    for user in (ADMINISTRATOR, "OrvixUserManagement::" + ADMINISTRATOR):
        answer = await admin.ask("ReadWrite", [login(user, ADMIN_PASSWORD)])
        again = only_command(answer, "the login again as %s" % user)
        require(command_error(again) == ALREADY_LOGGED_IN and again.get("readValue") == session_id and
                answer.get("sessionId") == session_id,
                "logging in again as %s was answered %r" % (user, answer))
    write = await admin.ask("ReadWrite", [{
        "symbol": "OrvixSrv.Config::USERGROUPUSERS::OrvixUserManagement::%s::USERGROUPUSERS_AUTO_LOGOFF" % ADMINISTRATOR,
        "writeValue": AUTO_LOGOFF}])
    require(not errors_of(write), "writing the auto logoff failed: %r" % write)

    # A session logged in from now on ends after the idle time; its next request is told so, once.
    idle = await connect(server)
    started = only_command(await idle.ask("ReadWrite", [login(ADMINISTRATOR, ADMIN_PASSWORD)]), "the idle login")
    require(command_error(started) == 0, "the idle client's login was answered %r" % started)
    ended_id = started.get("readValue")
    # The session expires the logoff period after its last request (the login, answered before the wait
    # starts); past it, whether the sweep has ended it yet or not, its next request is the first to be told.
    await asyncio.sleep(AUTO_LOGOFF_SECONDS + 1.5)
    timed_out = await idle.ask("ReadWrite", [{"symbol": "OrvixSrv.Config::PROJECTNAME"}])
    require((timed_out.get("error") or {}).get("code") == SESSION_TIMEOUT and
            "readValue" not in only_command(timed_out, "the request after the logoff"),
            "the request after the auto logoff was answered %r" % timed_out)
    # The connection goes on as a guest under a new id, who must log in.
    guest = await idle.ask("ReadWrite", [{"symbol": "OrvixSrv.Config::PROJECTNAME"}])
    guest_command = only_command(guest, "the guest's request")
    require("error" not in guest and command_error(guest_command) == INSUFFICIENT_ACCESS and
            guest.get("sessionId") not in (None, ended_id),
            "the request after the time-out was answered %r" % guest)
    back = only_command(await idle.ask("ReadWrite", [login(ADMINISTRATOR, ADMIN_PASSWORD)]), "the login again")
    require(command_error(back) == 0 and back.get("readValue") not in (None, ended_id),
            "the login after the time-out was answered %r" % back)
    for connection in (admin, idle):
        await connection.connection.close()


def case_relogin_and_auto_logoff(server):
    """Under REQUIREAUTH 2: logging in again as the session's user answers 4106 with the session id; after an
    auto logoff the session's next request answers 4107, the one after it runs as a guest."""
    start_logging_in(server)
    asyncio.run(relogin_and_auto_logoff(server))
    e2e.stop_cleanly(server)


# ---- The server record of a local client

async def server_information(server):
    client = await connect(server)
    answer = await client.ask("ReadWrite", [{"symbol": "GetServerInformation"}])
    command = only_command(answer, "GetServerInformation")
    require(command_error(command) == 0, "GetServerInformation was answered %r" % answer)
    await client.connection.close()
    return command.get("readValue")


def server_state_page(server):
    status, _, body = curl(server, "/Config/ServerState")
    require(status == 200, "/Config/ServerState was answered %d %r" % (status, body[:300]))
    return json.loads(body)


def case_local_server_state(server):
    """A client on 127.0.0.1 that needs no login (REQUIREAUTH 1) gets the whole server record from
    GetServerInformation and /Config/ServerState; where it must log in (REQUIREAUTH 2) the guest's record."""
    e2e.set_project_name(server, PROJECT_NAME)
    e2e.set_config(server, "USERGROUPS::__SystemGuests::FILES=" + json.dumps({"/Config/ServerState": 1}))
    for require_auth, whole in ((1, True), (2, False)):
        server.start(options=["--requireAuth=%d" % require_auth])
        for what, record in (("GetServerInformation", asyncio.run(server_information(server))),
                             ("/Config/ServerState", server_state_page(server))):
            if whole:
                require(isinstance(record, dict) and set(record) == FULL_RECORD and record["state"] == 1 and
                        record["projectName"] == PROJECT_NAME,
                        "%s under REQUIREAUTH %d answered %r" % (what, require_auth, record))
            else:
                require(record == {"state": 1}, "%s under REQUIREAUTH %d answered %r" % (what, require_auth, record))
        e2e.stop_cleanly(server)


def main():
    e2e.CASES.update({"ids_and_versions": case_ids_and_versions,
                      "relogin_and_auto_logoff": case_relogin_and_auto_logoff,
                      "local_server_state": case_local_server_state})
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
