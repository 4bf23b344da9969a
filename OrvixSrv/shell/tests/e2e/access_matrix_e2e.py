#!/usr/bin/python3
"""Who may do what in the real program, as its users meet it: an account's groups decide, and nothing else.

    access_matrix_e2e.py --program PATH --project DIR CASE

attack_chain: a network namespace of its own (unshare -rn) with the veth pair of server_e2e.py; the server on
    127.0.0.1 and 10.200.0.1 with a login required of remote clients, the simulated runtime behind the device
    extension. An account the administrator made with AddUser logs in from 10.200.0.2 and tries to make itself
    administrator and to reach the host's files, the accounts, the event log and the device; each step is
    refused, the administrator reads everything back unchanged, a remote guest's GETs find neither /etc nor the
    uploaded Lua page, and the remote administrator (ALLOW_REMOTE_ADMIN) still gets the raw device requests
    answered. Without the right to make a namespace the case exits 77, which CTest counts as skipped.
access_matrix: one table, one loop: each row is one thing a client may try, each column one kind of account
    (a guest that has not logged in while a login is required of every client, a member of __SystemUsers, a
    member of __SystemMaintenanceUsers, the administrator), on 127.0.0.1; every failing cell is reported with
    its row and its account.
config_page_access: headless Chromium over DevTools logs in on the login page and opens /Config/OrvixSrv: a
    plain user sees the refusal and no value of the server's configuration, the administrator sees them.

Every case runs in a fresh temporary working directory through the harness of server_e2e.py beside it.
"""

import asyncio
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import device_e2e as device  # noqa: E402
import server_e2e as e2e  # noqa: E402
from config_pages_e2e import Browser  # noqa: E402
from login_e2e import ADMIN_PASSWORD, login, start_logging_in  # noqa: E402
from login_pages_e2e import LOGIN_FORM, LOGIN_MARK, login_form  # noqa: E402
from server_e2e import ADMINISTRATOR, CLIENT_ADDRESS, SERVER_ADDRESS, Client, errors_of, require  # noqa: E402

INSUFFICIENT_ACCESS = 4101
USER_DOMAIN = "OrvixUserManagement"
# Long and mixed enough for any password rule of the user management.
PASSWORD = "Qz7-access-Lm4!x"


def code_of(command):
    return (command.get("error") or {}).get("code", 0)


def config_symbol(key):
    return "OrvixSrv.Config::" + key


def groups_entry(user):
    return config_symbol("USERGROUPUSERS::%s::%s::USERGROUPUSERS_GROUPS" % (USER_DOMAIN, user))


async def open_client(port, host="127.0.0.1", source=None):
    """A WebSocket client of the server, from the source address when given (another machine's)."""
    import websockets

    sock = None
    if source is not None:
        sock = socket.create_connection((host, port), timeout=30, source_address=(source, 0))
    return Client(await websockets.connect("ws://%s:%d/" % (host, port), sock=sock, open_timeout=30, max_size=None))


async def logged_in(port, user, password, host="127.0.0.1", source=None):
    """A client whose connection runs under the user's session from here on."""
    client = await open_client(port, host, source)
    answer = await client.ask("ReadWrite", [login(user, password)])
    require(not errors_of(answer), "the login of %s failed: %r" % (user, answer))
    return client


async def one(client, command):
    answer = await client.ask("ReadWrite", [command])
    commands = answer.get("commands") or []
    require(len(commands) == 1, "the answer to %s holds no command: %r" % (command.get("symbol"), answer))
    return commands[0]


async def done(client, command):
    answered = await one(client, command)
    require("error" not in answered, "%s failed: %r" % (command.get("symbol"), answered))
    return answered.get("readValue")


async def add_account(admin, user, groups=None):
    """An account of the user management, made as the administrator makes one; with `groups` its groups are
    set too. Its groups as the server keeps them."""
    if groups is None:
        await done(admin, {"symbol": USER_DOMAIN + ".AddUser", "writeValue": {"userName": user, "password": PASSWORD}})
    else:
        await done(admin, {"symbol": "AddOrChangeUser", "writeValue": {
            "userName": user, "domain": USER_DOMAIN, "parameters": {"password": PASSWORD},
            "settings": {"groups": groups}}})
    return await done(admin, {"symbol": groups_entry(user)})


# ---- The attack chain from another machine

RUNTIME = device.RUNTIME
DEVICE_BYTES = {"Runtime": RUNTIME, "IndexGroup": 0x4020, "IndexOffset": 0}
MALLORY = "e2e-mallory"
VICTIM = "e2e-victim"
# A Lua page that would run a program as the server's account, and say so.
RAN_TEXT = "PWN-RAN"


def lua_page(marker):
    return "<% os.execute(\"touch '" + marker + "'\") %>" + RAN_TEXT


def answer_text(command):
    """What a step was answered: 4101 for the refusal, else its code and the value that came with it."""
    code = code_of(command)
    if code == INSUFFICIENT_ACCESS and not command.get("readValue"):
        return "4101"
    return "%d with %s" % (code, json.dumps(command.get("readValue"))[:200])


REFUSAL = "4101"
# GetSymbolAccess answering the access 0.
NO_ACCESS_ANSWER = answer_text({"readValue": 0})


def chain(marker):
    """Each step of the account's attempt: its command and what the answer must be."""
    page = base64.b64encode(lua_page(marker).encode()).decode()
    steps = [
        ("write PROJECTVERSION", {"symbol": config_symbol("PROJECTVERSION"), "writeValue": "owned"}),
        ("write REQUIREAUTH", {"symbol": config_symbol("REQUIREAUTH"), "writeValue": 0}),
        ("write ALLOW_REMOTE_ADMIN", {"symbol": config_symbol("ALLOW_REMOTE_ADMIN"), "writeValue": True}),
        ("write VIRTUALDIRECTORIES", {"symbol": config_symbol("VIRTUALDIRECTORIES"),
                                      "writeValue": {"/": "project", "/sys-etc": "/etc"}}),
        ("write its own groups", {"symbol": groups_entry(MALLORY), "writeValue": ["__SystemAdministrators"]}),
        ("Upload of /pwn.lp", {"symbol": "Upload", "writeValue": {"fileName": "/pwn.lp", "data": page}}),
        ("DisableUser of another account", {"symbol": USER_DOMAIN + ".DisableUser", "writeValue": VICTIM}),
        ("Clear of the event log", {"symbol": "OrvixSqliteLogger.Clear"}),
        ("the user management's ListUsers", {"symbol": USER_DOMAIN + ".ListUsers"}),
        ("ListActiveSessions", {"symbol": "ListActiveSessions"}),
        ("PyxSyncReadReq", {"symbol": "OrvixPyx.PyxSyncReadReq", "writeValue": dict(DEVICE_BYTES, ReadLen=4)}),
        ("PyxSyncWriteReq", {"symbol": "OrvixPyx.PyxSyncWriteReq", "writeValue": dict(
            DEVICE_BYTES, WriteData=base64.b64encode(bytes([9, 9, 9, 9])).decode())}),
        ("PyxSyncWriteControlReq", {"symbol": "OrvixPyx.PyxSyncWriteControlReq", "writeValue": {
            "Runtime": RUNTIME, "PyxState": device.STOP_STATE, "DeviceState": 0, "WriteData": ""}}),
        ("RuntimePorts", {"symbol": "OrvixPyx.RuntimePorts", "writeValue": {"NETID": "5.23.100.7.1.1"}}),
    ]
    return [("GetSymbolAccess of OrvixSrv.Config", {"symbol": "GetSymbolAccess", "writeValue": "OrvixSrv.Config"},
             NO_ACCESS_ANSWER),
            ("GetConfiguration of OrvixSrv", {"symbol": "GetConfiguration",
                                              "writeValue": {"name": "default", "domain": "OrvixSrv"}}, REFUSAL)] + [
        (step, command, REFUSAL) for step, command in steps]


# What the administrator reads back after the attempt: none of it may have changed.
KEPT_SYMBOLS = [config_symbol(key) for key in ("PROJECTNAME", "PROJECTVERSION", "REQUIREAUTH", "ALLOW_REMOTE_ADMIN",
                                               "VIRTUALDIRECTORIES")] + [
    groups_entry(MALLORY), USER_DOMAIN + ".Config::USERS::%s::ENABLED" % VICTIM]


async def kept_state(admin):
    """The values an attempt could have changed, read by the administrator; the device's bytes and state."""
    state = {}
    for symbol in KEPT_SYMBOLS:
        state[symbol] = await done(admin, {"symbol": symbol})
    state["disabled users"] = await done(admin, {"symbol": USER_DOMAIN + ".ListDisabledUsers"})
    state["device bytes"] = await done(admin, {"symbol": "OrvixPyx.PyxSyncReadReq",
                                               "writeValue": dict(DEVICE_BYTES, ReadLen=4)})
    state["device state"] = await done(admin, {"symbol": "OrvixPyx.PyxSyncReadStateReq", "writeValue": RUNTIME})
    return state


def remote_get(port, path):
    """A GET of another machine's curl, redirects followed: the status, the address it ended at and the body."""
    program = shutil.which("curl")
    require(program is not None, "curl is not installed")
    with tempfile.NamedTemporaryFile() as body:
        done = subprocess.run([program, "-sS", "--path-as-is", "--max-time", "60", "-L", "--max-redirs", "5",
                               "--interface", CLIENT_ADDRESS, "-o", body.name, "-w", "%{http_code} %{url_effective}",
                               "http://%s:%d%s" % (SERVER_ADDRESS, port, path)], capture_output=True, text=True)
        require(done.returncode == 0, "curl %s failed with %d: %s" % (path, done.returncode, done.stderr))
        status, where = done.stdout.split(" ", 1)
        return int(status), where, body.read()


async def wait_for_runtime(admin, state, server):
    """Until the device extension's diagnostics show the runtime in the state."""
    deadline = time.monotonic() + e2e.PATIENCE_SECONDS
    while True:
        diagnostics = await done(admin, {"symbol": "OrvixPyx.Diagnostics", "version": 2})
        record = ((diagnostics or {}).get("runtimes") or {}).get(RUNTIME) or {}
        if record.get("pyxState") == state:
            return
        require(time.monotonic() < deadline, "the runtime never showed %s: %r\n%s" % (state, record, server.output()))
        await asyncio.sleep(0.2)


async def logged_events(admin):
    return await done(admin, {"symbol": "OrvixSqliteLogger.ListEvents", "limit": 1000})


async def attack_from_outside(server, marker):
    port = server.port
    # The administrator, at the server's own machine, needs no login.
    admin = await open_client(port)
    for user in (MALLORY, VICTIM):
        groups = await add_account(admin, user)
        require(groups == ["__SystemUsers"], "AddUser made %s a member of %r" % (user, groups))
    await done(admin, {"symbol": "OrvixPyx.Config::RUNTIMES", "writeValue": device.RUNTIMES})
    await wait_for_runtime(admin, "Run", server)
    before = await kept_state(admin)
    require(base64.b64decode(before["device bytes"]) == bytes([0, 1, 2, 3]), "the device reads %r" % before)
    events_before = await logged_events(admin)
    require(any(event.get("name") == "START_SRV" for event in events_before), "the log holds no START_SRV")

    mallory = await logged_in(port, MALLORY, PASSWORD, SERVER_ADDRESS, CLIENT_ADDRESS)
    who = await done(mallory, {"symbol": "GetCurrentUser"})
    require(who.get("name") == MALLORY, "the remote client runs as %r" % who)
    failures = []
    for step, command, expected in chain(marker):
        seen = answer_text(await one(mallory, command))
        print("%-36s %s" % (step, seen))
        if seen != expected:
            failures.append("%s: expected %s, answered %s" % (step, expected, seen))
    await mallory.connection.close()

    # A guest of another machine: neither the host's files nor a Lua page of the account's.
    with open("/etc/passwd", "rb") as file:
        passwd = file.read(32)
    for path, forbidden in (("/sys-etc/passwd", passwd), ("/pwn.lp", RAN_TEXT.encode())):
        status, where, body = remote_get(port, path)
        print("%-36s %d at %s%s" % ("a remote guest's GET " + path, status, where,
                                    ", the login page" if LOGIN_MARK in body else ""))
        if forbidden in body or (status != 404 and LOGIN_MARK not in body):
            failures.append("a remote guest's GET %s: answered %d at %s %r" % (path, status, where, body[:200]))
    if os.path.exists(marker):
        failures.append("the uploaded Lua page ran a program as the server's account")

    after = await kept_state(admin)
    for name, value in before.items():
        if after[name] != value:
            failures.append("%s was %r and reads %r afterwards" % (name, value, after[name]))
    events_after = await logged_events(admin)
    if not any(event.get("name") == "START_SRV" for event in events_after):
        failures.append("the event log was emptied: %d entries before, %d after" % (len(events_before),
                                                                                    len(events_after)))
    require(not failures, "the account got further than its groups let it:\n  " + "\n  ".join(failures))

    # The administrator of another machine, where the server lets it log in, still reaches the device.
    await done(admin, {"symbol": config_symbol("ALLOW_REMOTE_ADMIN"), "writeValue": True})
    await admin.connection.close()
    remote_admin = await logged_in(port, ADMINISTRATOR, e2e.ADMIN_PASSWORD, SERVER_ADDRESS, CLIENT_ADDRESS)
    read = await done(remote_admin, {"symbol": "OrvixPyx.PyxSyncReadReq", "writeValue": dict(DEVICE_BYTES, ReadLen=4)})
    require(base64.b64decode(read) == bytes([0, 1, 2, 3]), "the remote administrator read %r" % read)
    await done(remote_admin, {"symbol": "OrvixPyx.PyxSyncWriteReq", "writeValue": dict(
        DEVICE_BYTES, WriteData=base64.b64encode(bytes([4, 5, 6, 7])).decode())})
    read = await done(remote_admin, {"symbol": "OrvixPyx.PyxSyncReadReq", "writeValue": dict(DEVICE_BYTES, ReadLen=4)})
    require(base64.b64decode(read) == bytes([4, 5, 6, 7]), "after the administrator's write the device reads %r" % read)
    ports = await done(remote_admin, {"symbol": "OrvixPyx.RuntimePorts", "writeValue": {"NETID": "5.23.100.7.1.1"}})
    require(ports, "RuntimePorts answered %r" % ports)
    await done(remote_admin, {"symbol": "OrvixPyx.PyxSyncWriteControlReq", "writeValue": {
        "Runtime": RUNTIME, "PyxState": device.STOP_STATE, "DeviceState": 0, "WriteData": ""}})
    await wait_for_runtime(remote_admin, "Stop", server)
    await remote_admin.connection.close()


def case_attack_chain(server):
    """The chain of an account's attempts from another machine, refused step by step."""
    import websockets  # noqa: F401

    code, out, err = server.run_once("--initializeAdminPassword=" + e2e.ADMIN_PASSWORD)
    require(code == 0, "--initializeAdminPassword exited with %d\n%s%s" % (code, out, err))
    e2e.set_config(server, "PROJECTNAME=" + json.dumps(e2e.PROJECT_NAME), 'PROJECTVERSION="1.0"', "REQUIREAUTH=1",
                   "ALLOW_REMOTE_ADMIN=false")
    simulator = device.Simulator(server.work)
    try:
        os.environ["ZTPYX_ROUTER"] = simulator.router
        server.start(e2e.ENDPOINTS)
        e2e.events_once_started(server)
        e2e.wait_until(lambda: e2e.connects_from_other_machine(server.port),
                       "no listener on %s:\n%s" % (SERVER_ADDRESS, server.output()))
        asyncio.run(attack_from_outside(server, os.path.join(server.work, "lua-page-ran")))
        e2e.stop_cleanly(server)
    finally:
        simulator.kill()


# ---- The matrix

GUEST, USER, MAINTENANCE, ADMIN = "guest", "user", "maintenance user", "administrator"
ACCOUNTS = (GUEST, USER, MAINTENANCE, ADMIN)
ACCOUNT_NAMES = {USER: "e2e-user", MAINTENANCE: "e2e-maintenance"}
ACCOUNT_GROUPS = {GUEST: ["__SystemGuests"], USER: ["__SystemUsers"], MAINTENANCE: ["__SystemMaintenanceUsers"],
                  ADMIN: ["__SystemAdministrators"]}
# What a cell finds.
REFUSED = "refused (4101)"
YES = "yes"
OWN = "its own settings"
NO_ACCOUNT = "no account"
ALL_ACCOUNTS = "every account"
# The domains whose configuration symbol the table tries, each with a key it reads and writes back unchanged.
CONFIG_KEYS = (("OrvixSrv", "PROJECTNAME"), ("OrvixUserManagement", "PASSWORD_MINIMUM_LENGTH"),
               ("OrvixSqliteLogger", "MAXENTRIES"), ("OrvixLua", "SCRIPT_TIMEOUT"), ("OrvixPyx", "TIMEOUT"))
# A configured symbol users may read: the project name, as a page of the project shows it.
READABLE_NAME = "E2EProjectName"
READABLE_ENTRY = {"DOMAIN": "OrvixSrv", "MAPPING": "Config::PROJECTNAME", "ACCESS": 1}
# The server's commands of access 0 (Upload and Delete are the file rows'), ListActiveSessions, and the
# extensions' commands for administrators, each with a write value that its symbol's schema or its handler
# refuses once the access check has let it through, so that the administrator's own run changes nothing; the
# listings and the log's commands need none (the administrator's Clear empties a log the table never reads).
ADMIN_ONLY = [(name, 0) for name in (
    "AddOrChangeUser", "AddSymbol", "AddSymbols", "AddToConfiguration", "Copy", "CreateEvent", "DeleteConfiguration",
    "Import", "RefreshDefinitions", "Remove", "RemoveFromConfiguration", "RemoveUnusedDefinitions", "RemoveUser",
    "Rename", "RenameConfiguration", "SetConfiguration")] + [("ForceLogout", {}), ("ListActiveSessions", None)] + [
    (USER_DOMAIN + "." + name, 0) for name in (
        "AddUser", "RemoveUser", "RenameUser", "EnableUser", "DisableUser", "Reset2FA")] + [
    (USER_DOMAIN + ".ListUsers", None), (USER_DOMAIN + ".ListDisabledUsers", None),
    ("OrvixSqliteLogger.Clear", None), ("OrvixSqliteLogger.ClearLocalizations", None)] + [
    ("OrvixPyx." + name, 0) for name in (
        "PyxSyncReadDeviceInfoReq", "PyxSyncReadReq", "PyxSyncWriteReq", "PyxSyncReadWriteReq",
        "PyxSyncWriteControlReq")] + [
    ("OrvixPyx.PyxSyncReadStateReq", "NoSuchRuntime"), ("OrvixPyx.RuntimePorts", {"NETID": "no net id"})]
# The administrator's run of these would end the server under the table: its access is read instead.
STOPPING = ("Shutdown", "Restart")
# The groups' file settings, set here so that no default decides: guests and users read, maintenance users
# read and write; the users' own FILES close one folder; the project lets its users and maintenance users run
# the file commands, so that their file access decides.
FILE_SETTINGS = {
    "USERGROUPS::__SystemGuests::FILEACCESS": 1,
    "USERGROUPS::__SystemUsers::FILEACCESS": 1,
    "USERGROUPS::__SystemMaintenanceUsers::FILEACCESS": 3,
    "USERGROUPS::__SystemUsers::FILES": {"/private": 0},
}
FILE_COMMANDS = ("Upload", "Delete")


def outcome(command):
    """A cell's finding for a command that either has access or not."""
    code = code_of(command)
    if code == INSUFFICIENT_ACCESS:
        # A refusal may leave the read value as the command made it before it asked (ListFiles: an empty map).
        return REFUSED if not command.get("readValue") else "4101 with %r" % command.get("readValue")
    return YES if code == 0 else "answered %d" % code


def reached(command):
    """A command whose run the access check let through, whatever its handler made of the argument."""
    return REFUSED if outcome(command) == REFUSED else YES


def ask(command, judge=outcome):
    async def probe(client, account, server):
        return judge(await one(client, command))
    return probe


def granted_access(symbol):
    async def probe(client, account, server):
        answered = await one(client, {"symbol": "GetSymbolAccess", "writeValue": symbol})
        return str(answered.get("readValue")) if code_of(answered) == 0 else outcome(answered)
    return probe


def admin_only(symbol, value):
    command = {"symbol": symbol}
    if value is not None:
        command["writeValue"] = value
    if symbol in STOPPING:
        call = granted_access(symbol)

        async def probe(client, account, server):
            if account == ADMIN:
                return YES if await call(client, account, server) == "3" else "no access"
            return outcome(await one(client, command))
        return probe
    return ask(command, reached)


def change_settings(value):
    command = {"symbol": "ChangeUserSettings"}
    if value is not None:
        command["writeValue"] = value

    async def probe(client, account, server):
        answered = await one(client, command)
        settings = answered.get("readValue") or {}
        if code_of(answered) == 0 and settings.get("groups") == ACCOUNT_GROUPS[account] and \
                all(settings.get(key) == wanted for key, wanted in (value or {}).items()):
            return OWN
        return outcome(answered) if code_of(answered) else "settings %r" % settings
    return probe


async def list_users(client, account, server):
    answered = await one(client, {"symbol": "ListUsers", "version": 2})
    if code_of(answered):
        return outcome(answered)
    names = sorted(user.get("name") for user in answered.get("readValue") or [])
    if not names:
        return NO_ACCOUNT
    return ALL_ACCOUNTS if set(ACCOUNT_NAMES.values()) | {ADMINISTRATOR} <= set(names) else "lists %s" % names


def file_name(account):
    return account.replace(" ", "-") + ".txt"


async def upload(client, account, server):
    name = "uploaded-" + file_name(account)
    found = outcome(await one(client, {"symbol": "Upload", "writeValue": {
        "fileName": "/" + name, "data": base64.b64encode(b"uploaded").decode()}}))
    written = os.path.exists(os.path.join(server.work, "project", name))
    return found if written == (found == YES) else "%s, and the file %s" % (found, "written" if written else "absent")


async def delete(client, account, server):
    name = "kept-" + file_name(account)
    found = outcome(await one(client, {"symbol": "Delete", "writeValue": {"fileName": "/" + name}}))
    left = os.path.exists(os.path.join(server.work, "project", name))
    return found if left == (found != YES) else "%s, and the file %s" % (found, "left" if left else "removed")


def cells(guest, user, maintenance, admin):
    return dict(zip(ACCOUNTS, (guest, user, maintenance, admin)))


# The guests may not ask GetSymbolAccess at all: a refusal of the question is as good as the answer 0.
NO_ACCESS = ("0", REFUSED)


def matrix_rows():
    rows = []
    for domain, key in CONFIG_KEYS:
        symbol = domain + ".Config::" + key
        rows += [
            ("GetConfiguration of " + domain, ask({"symbol": "GetConfiguration",
                                                   "writeValue": {"name": "default", "domain": domain}}),
             cells(REFUSED, REFUSED, REFUSED, YES)),
            ("read " + symbol, ask({"symbol": symbol}), cells(REFUSED, REFUSED, REFUSED, YES)),
            ("write " + symbol, write_back(symbol), cells(REFUSED, REFUSED, REFUSED, YES)),
        ]
    rows.append(("GetSymbolAccess of OrvixSrv.Config", granted_access("OrvixSrv.Config"),
                 cells(NO_ACCESS, "0", "0", "3")))
    for symbol, value in ADMIN_ONLY + [(name, None) for name in STOPPING]:
        rows.append((symbol, admin_only(symbol, value), cells(REFUSED, REFUSED, REFUSED, YES)))
    rows += [
        ("the server's ListUsers", list_users, cells(REFUSED, NO_ACCOUNT, NO_ACCOUNT, ALL_ACCOUNTS)),
        ("read of a symbol of ACCESS 1", ask({"symbol": READABLE_NAME}), cells(REFUSED, YES, YES, YES)),
        ("write of a symbol of ACCESS 1", write_back(READABLE_NAME), cells(REFUSED, REFUSED, REFUSED, YES)),
        ("GetSymbolAccess of a symbol of ACCESS 1", granted_access(READABLE_NAME), cells(NO_ACCESS, "1", "1", "3")),
        ("ChangeUserSettings with null", change_settings(None), cells(OWN, OWN, OWN, OWN)),
        ("ChangeUserSettings with a value", change_settings({"locale": "de-DE"}), cells(REFUSED, OWN, OWN, OWN)),
        ("ListFiles of /", ask({"symbol": "ListFiles", "writeValue": "/"}), cells(YES, YES, YES, YES)),
        ("ListFiles of a folder the users' FILES close", ask({"symbol": "ListFiles", "writeValue": "/private"}),
         cells(YES, REFUSED, YES, YES)),
        ("Upload of a project file", upload, cells(REFUSED, REFUSED, YES, YES)),
        ("Delete of a project file", delete, cells(REFUSED, REFUSED, YES, YES)),
    ]
    return rows


def write_back(symbol):
    """A write of the value the symbol holds (read by the administrator when the table starts)."""
    async def probe(client, account, server):
        return outcome(await one(client, {"symbol": symbol, "writeValue": server.held[symbol]}))
    return probe


async def matrix(server):
    port = server.port
    admin = await logged_in(port, ADMINISTRATOR, ADMIN_PASSWORD)
    await done(admin, {"symbol": config_symbol("SYMBOLS::" + READABLE_NAME), "writeValue": READABLE_ENTRY})
    for key, value in FILE_SETTINGS.items():
        await done(admin, {"symbol": config_symbol(key), "writeValue": value, "commandOptions": ["Replace"]})
    for group in ("__SystemUsers", "__SystemMaintenanceUsers"):
        for name in FILE_COMMANDS:
            await done(admin, {"symbol": config_symbol("USERGROUPS::%s::SYMBOLS::%s" % (group, name)), "writeValue": 3})
    require(await add_account(admin, ACCOUNT_NAMES[USER]) == ACCOUNT_GROUPS[USER], "AddUser made no plain user")
    require(await add_account(admin, ACCOUNT_NAMES[MAINTENANCE], ACCOUNT_GROUPS[MAINTENANCE]) ==
            ACCOUNT_GROUPS[MAINTENANCE], "the maintenance user has other groups")
    server.held = {}
    for domain, key in CONFIG_KEYS:
        symbol = domain + ".Config::" + key
        server.held[symbol] = await done(admin, {"symbol": symbol})
    server.held[READABLE_NAME] = await done(admin, {"symbol": READABLE_NAME})
    project = os.path.join(server.work, "project")
    os.makedirs(os.path.join(project, "private"), exist_ok=True)
    for account in ACCOUNTS:
        with open(os.path.join(project, "kept-" + file_name(account)), "wb") as file:
            file.write(b"kept")

    clients = {GUEST: await open_client(port), ADMIN: admin}
    for account in (USER, MAINTENANCE):
        clients[account] = await logged_in(port, ACCOUNT_NAMES[account], PASSWORD)
    who = await done(clients[GUEST], {"symbol": "IsAuthRequired"})
    require(who is True, "the guest need not log in: IsAuthRequired answered %r" % who)

    failures = []
    rows = matrix_rows()
    print("%-48s %s" % ("", " | ".join(ACCOUNTS)))
    for row, probe, expected in rows:
        findings = []
        for account in ACCOUNTS:
            found = await probe(clients[account], account, server)
            findings.append(found)
            wanted = expected[account]
            if found not in (wanted if isinstance(wanted, tuple) else (wanted,)):
                failures.append("%s | %s: expected %s, found %s" % (row, account, wanted, found))
        print("%-48s %s" % (row, " | ".join(findings)))
    for client in clients.values():
        await client.connection.close()
    print("%d of %d cells failed" % (len(failures), len(rows) * len(ACCOUNTS)))
    require(not failures, "cells that do not hold:\n  " + "\n  ".join(failures))


def case_access_matrix(server):
    """The table of who may do what, through the real program, for the four kinds of account."""
    import websockets  # noqa: F401

    start_logging_in(server)
    asyncio.run(matrix(server))
    e2e.stop_cleanly(server)


# ---- The configuration page in a browser

MARKED_NAME = "Plant 7Kq9 of the e2e"
MARKED_FOLDER = "vd-folder-3Hx8"
PROJECT_NAME_FIELD = "document.querySelector('input[name=\"PROJECTNAME\"]')"
# What the page holds: its markup and the values of its controls, which the page's script sets as properties.
PAGE_TEXT = ("[document.documentElement.outerHTML].concat(Array.from("
             "document.querySelectorAll('input, textarea, select'), (control) => control.value)).join('\\n')")
PAGE_SETTLED = ("document.querySelector('main#content[data-page=\"domain\"]') !== null && "
                "(document.getElementById('status').textContent.startsWith('Error') || "
                "document.getElementById('fields').children.length > 0)")


async def browser_login(browser, server, user, password):
    await browser.call("Page.navigate", url=server.url() + "Config/OrvixSrv")
    await browser.wait_for_login_form()
    await browser.submit_login(user, password)
    await browser.wait_for(PAGE_SETTLED, "the configuration page of %s, loaded or refused" % user)


async def pages_by_account(server, profile, folder):
    async with Browser(profile) as browser:
        await browser_login(browser, server, ACCOUNT_NAMES[USER], PASSWORD)
        status = await browser.evaluate("document.getElementById('status').textContent")
        text = await browser.evaluate(PAGE_TEXT)
        shown = [value for value in (MARKED_NAME, MARKED_FOLDER) if value in text]
        fields = await browser.evaluate("document.getElementById('fields').children.length")
        require(status.startswith("Error %d" % INSUFFICIENT_ACCESS) and not shown and fields == 0,
                "a plain user's /Config/OrvixSrv shows %r with %d fields, status %r" % (shown, fields, status))

        await browser.call("Page.navigate", url=server.url() + "Logout")
        await browser.wait_for(LOGIN_FORM + " !== null", "the login page after the logout")
        await browser_login(browser, server, ADMINISTRATOR, ADMIN_PASSWORD)
        await browser.wait_for("%s !== null && %s.value === %s" % (PROJECT_NAME_FIELD, PROJECT_NAME_FIELD,
                                                                   json.dumps(MARKED_NAME)),
                               "the administrator's PROJECTNAME")
        require(folder in await browser.evaluate(PAGE_TEXT),
                "the administrator's page shows no virtual directory of %s" % folder)


def case_config_page_access(server):
    """/Config/OrvixSrv in Chromium: the refusal without values for a plain user, the values for the
    administrator."""
    import websockets  # noqa: F401

    folder = os.path.join(server.work, MARKED_FOLDER)
    os.makedirs(folder)
    # The pages ask a client that has not logged in for its login; the users may read the pages.
    e2e.set_config(server, "PROJECTNAME=" + json.dumps(MARKED_NAME), "USERGROUPS::__SystemGuests::FILEACCESS=0",
                   "USERGROUPS::__SystemUsers::FILEACCESS=1",
                   "VIRTUALDIRECTORIES=" + json.dumps({"/": "project", "/marked": folder}))
    start_logging_in(server)

    async def with_account():
        admin = await logged_in(server.port, ADMINISTRATOR, ADMIN_PASSWORD)
        require(await add_account(admin, ACCOUNT_NAMES[USER]) == ACCOUNT_GROUPS[USER], "AddUser made no plain user")
        await admin.connection.close()
    asyncio.run(with_account())

    jar = os.path.join(server.work, "cookies.txt")
    e2e.wait_until(lambda: login_form(server, jar) is not None, "the login page was never served",
                   e2e.PATIENCE_SECONDS)
    profile = tempfile.mkdtemp(prefix="chromium-", dir=server.work)
    asyncio.run(pages_by_account(server, profile, folder))
    e2e.stop_cleanly(server)


CASES = {
    "attack_chain": case_attack_chain,
    "access_matrix": case_access_matrix,
    "config_page_access": case_config_page_access,
}
NAMESPACE_CASES = ("attack_chain",)


def main():
    # The harness's entry runs the case in its fresh working directory; it knows this file's cases too.
    e2e.CASES.update(CASES)
    arguments = e2e.case_arguments(e2e.CASES)
    if arguments.case in NAMESPACE_CASES:
        if os.environ.get(e2e.NAMESPACE_MARK) != "1":
            return e2e.in_own_namespace(sys.argv[1:], script=__file__)
        if not e2e.make_links():
            return e2e.SKIPPED
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
