#!/usr/bin/python3
"""What each kind of account may reach of the real server program, over WebSocket on 127.0.0.1 with a login
required of every client (REQUIREAUTH 2): the administrator, a plain account of `__SystemUsers` made by the
administrator, and a guest (a client that has not logged in).

    access_e2e.py --program PATH --project DIR CASE

config_access: the server's configuration and the extensions' are the administrators' alone; a client that
    need not log in keeps them.
admin_commands: the user, event-log, device and session commands kept for administrators refuse a plain
    account and change nothing; the server's ListUsers names no account to it.
upgrade: a storage as the earlier version left it (those commands at access 3, the guests without their
    grants, its older configuration version) comes up with the commands closed and an access set on purpose
    kept, once: a later start keeps what an administrator opened again.
guest_commands: a guest reads its own settings but changes none, and lists files as its FILEACCESS lets it.
script_pages: a plain account with write access to the files and a grant of Upload, Rename and Copy still
    places no page that the server would run; the administrator does.

Every case runs in a fresh temporary working directory through the harness of server_e2e.py beside it.
"""

import asyncio
import base64
import os
import sqlite3
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e  # noqa: E402
from files_e2e import curl  # noqa: E402
from login_pages_e2e import login_form, post_login  # noqa: E402
from server_e2e import (ADMINISTRATOR, PATIENCE_SECONDS, STORAGE_FILE, connect, errors_of, require,  # noqa: E402
                        stop_cleanly)

ADMIN_PASSWORD = "Qa5-access-admin-Lm7"
USER = "e2e-plain"
VICTIM = "e2e-victim"
# Long and mixed enough for the user management's password rules.
USER_PASSWORD = "Tz6-plain-user-Wq3!"
VICTIM_PASSWORD = "Hv2-victim-user-Nc8!"
USER_DOMAIN = "OrvixUserManagement"
INSUFFICIENT_ACCESS = 4101
PAGE_REFUSAL = "Insufficient access to upload a server page"
# The configuration version of the server's storage before the administrators' commands were closed.
EARLIER_SERVER_CONFIG_VERSION = "3.0.0.1"
# The SYMBOLS entries that the earlier manifests registered with access 3 and the current ones with 0.
CLOSED_COMMANDS = (
    ["ListActiveSessions"]
    + ["OrvixUserManagement." + name for name in ("AddUser", "RemoveUser", "RenameUser", "EnableUser", "DisableUser",
                                                  "ListUsers", "ListDisabledUsers", "Reset2FA")]
    + ["OrvixSqliteLogger.Clear", "OrvixSqliteLogger.ClearLocalizations"]
    + ["OrvixPyx." + name for name in ("PyxSyncReadDeviceInfoReq", "PyxSyncReadReq", "PyxSyncReadStateReq",
                                       "PyxSyncWriteReq", "PyxSyncReadWriteReq", "PyxSyncWriteControlReq",
                                       "RuntimePorts")])
# The one of them the upgrade case gives another access on purpose, which the upgrade keeps.
KEPT_ON_PURPOSE = "OrvixSqliteLogger.ClearLocalizations"
# What a plain account calls of them, each with an argument its handler would take.
ADMIN_COMMANDS = [
    {"symbol": "OrvixUserManagement.DisableUser", "writeValue": VICTIM},
    {"symbol": "OrvixUserManagement.EnableUser", "writeValue": VICTIM},
    {"symbol": "OrvixUserManagement.RenameUser", "writeValue": {"userName": VICTIM, "newUserName": "e2e-renamed"}},
    {"symbol": "OrvixUserManagement.RemoveUser", "writeValue": VICTIM},
    {"symbol": "OrvixUserManagement.AddUser", "writeValue": {"userName": "e2e-new", "password": USER_PASSWORD}},
    {"symbol": "OrvixUserManagement.ListUsers"},
    {"symbol": "OrvixUserManagement.ListDisabledUsers"},
    {"symbol": "OrvixUserManagement.Reset2FA", "writeValue": VICTIM},
    {"symbol": "OrvixSqliteLogger.Clear", "writeValue": {}},
    {"symbol": "OrvixSqliteLogger.ClearLocalizations", "writeValue": {}},
    {"symbol": "ListActiveSessions"},
]
DEVICE_COMMANDS = [
    {"symbol": "OrvixPyx.RuntimePorts"},
    {"symbol": "OrvixPyx.PyxSyncReadReq", "writeValue": {"netId": "5.23.100.7.1.1", "port": 851,
                                                          "indexGroup": 16448, "indexOffset": 0, "length": 4}},
    {"symbol": "OrvixPyx.PyxSyncWriteReq", "writeValue": {"netId": "5.23.100.7.1.1", "port": 851,
                                                           "indexGroup": 16448, "indexOffset": 0, "data": "AAAAAA=="}},
]


def login(user, password):
    return {"symbol": "Login", "writeValue": {"userName": user, "password": password},
            "commandOptions": ["SendErrorMessage"]}


def code_of(command):
    return (command.get("error") or {}).get("code", 0)


class Account:
    """One logged-in (or guest) connection that sends requests and answers their commands."""

    def __init__(self, client, name):
        self.client = client
        self.name = name

    async def commands(self, commands):
        answer = await self.client.ask("ReadWrite", commands)
        answered = answer.get("commands") or []
        require(len(answered) == len(commands), "%s: the answer holds %r" % (self.name, answer))
        return answered

    async def one(self, command):
        return (await self.commands([command]))[0]

    async def value(self, command):
        answered = await self.one(command)
        require("error" not in answered, "%s: %s failed: %r" % (self.name, command.get("symbol"), answered))
        return answered.get("readValue")

    async def refused(self, command, code=INSUFFICIENT_ACCESS):
        answered = await self.one(command)
        require(code_of(answered) == code, "%s: %r was answered %r, not %d" % (self.name, command, answered, code))
        return answered

    async def close(self):
        await self.client.connection.close()


async def account(server, name, password=None):
    client = await connect(server)
    if password is not None:
        answer = await client.ask("ReadWrite", [login(name, password)])
        require(not errors_of(answer), "the login of %s failed: %r" % (name, answer))
    return Account(client, name if password is not None else "guest")


async def add_user(admin, name, password):
    settings = await admin.value({"symbol": "AddOrChangeUser", "writeValue": {
        "userName": name, "domain": USER_DOMAIN, "parameters": {"password": password}}})
    groups = ((settings or {}).get("settings") or {}).get("groups")
    require(groups == ["__SystemUsers"], "the new account %s is in %r" % (name, groups))


def start_logging_in(server):
    """Gives the administrator a password, then serves with a login required of every client."""
    code, out, err = server.run_once("--initializeAdminPassword=" + ADMIN_PASSWORD)
    require(code == 0, "--initializeAdminPassword exited with %d\n%s%s" % (code, out, err))
    server.start(options=["--requireAuth=2"])


async def administrator(server):
    """The administrator's connection once the user management serves; it starts after the endpoints, so the
    first logins may come too early."""
    deadline = time.monotonic() + PATIENCE_SECONDS
    while True:
        client = await connect(server)
        answer = await client.ask("ReadWrite", [login(ADMINISTRATOR, ADMIN_PASSWORD)])
        if not errors_of(answer):
            return Account(client, "administrator")
        await client.connection.close()
        require(time.monotonic() < deadline, "the administrator never logged in: %r" % answer)
        await asyncio.sleep(0.2)


async def with_accounts(server, work, new_user=True):
    """Runs `work(admin, user, guest)` with the administrator, the plain account (made first when `new_user`)
    and a guest."""
    admin = await administrator(server)
    if new_user:
        await add_user(admin, USER, USER_PASSWORD)
    user = await account(server, USER, USER_PASSWORD)
    guest = await account(server, "guest")
    try:
        await work(admin, user, guest)
    finally:
        for connection in (admin, user, guest):
            await connection.close()


def serve_accounts(server, work):
    start_logging_in(server)
    asyncio.run(with_accounts(server, work))
    stop_cleanly(server)


# ---- The configuration

SERVER_WRITES = [
    ("PROJECTVERSION", "9.9"),
    ("REQUIREAUTH", 0),
    ("ALLOW_REMOTE_ADMIN", True),
    ("VIRTUALDIRECTORIES", {"/sys-etc": "/etc"}),
    ("USERGROUPUSERS::%s::%s::USERGROUPUSERS_GROUPS" % (USER_DOMAIN, USER), ["__SystemAdministrators"]),
    ("USERGROUPS::__SystemUsers::SYMBOLS::OrvixSrv.Config", 3),
    ("SYMBOLS::OrvixSrv.Config::ACCESS", 3),
]


async def configuration_reads_and_writes(admin, user, guest):
    for symbol, own in (("OrvixSrv.Config", 0), ("OrvixUserManagement.Config", 0), ("UserSelectType", 1)):
        require(await user.value({"symbol": "GetSymbolAccess", "writeValue": symbol}) == own,
                "the account's access to %s is not %d" % (symbol, own))
        require(await admin.value({"symbol": "GetSymbolAccess", "writeValue": symbol}) == 3,
                "the administrator's access to %s is not 3" % symbol)

    async def stored():
        """What the administrator reads of each key: its value, or the code of a key that is not there."""
        read = {}
        for key, _ in SERVER_WRITES:
            answered = await admin.one({"symbol": "OrvixSrv.Config::" + key})
            read[key] = (answered.get("readValue"), code_of(answered))
        return read

    before = await stored()
    for who in (user, guest):
        for domain in ("OrvixSrv", USER_DOMAIN):
            for command in ({"symbol": "GetConfiguration", "writeValue": {"name": "default", "domain": domain}},
                            {"symbol": "Export", "writeValue": {"name": "default", "domain": domain}},
                            {"symbol": domain + ".Config"}):
                answered = await who.refused(command)
                require(answered.get("readValue") in (None, {}, ""), "%r answered values: %r" % (command, answered))
        await who.refused({"symbol": "OrvixSrv.Config::PROJECTNAME"})
        for key, value in SERVER_WRITES:
            await who.refused({"symbol": "OrvixSrv.Config::" + key, "writeValue": value})
    after = await stored()
    require(after == before, "the refused writes changed %r into %r" % (before, after))
    # The refused membership took no effect: the account is refused as before.
    await user.refused({"symbol": "OrvixSrv.Config::PROJECTNAME"})

    # The one value users read of it through a symbol of its own is read for them as for the administrator
    # (a configuration without the key answers both alike).
    selection = await user.one({"symbol": "UserSelectType"})
    own = await admin.one({"symbol": "UserSelectType"})
    require(code_of(selection) == code_of(own) != INSUFFICIENT_ACCESS and
            selection.get("readValue") == own.get("readValue"),
            "the account reads UserSelectType as %r, the administrator as %r" % (selection, own))
    # A value the administrator opens to users by a symbol of its own over it reads, and only reads.
    await admin.value({"symbol": "OrvixSrv.Config::PROJECTNAME", "writeValue": "Access project"})
    await admin.value({"symbol": "OrvixSrv.Config::SYMBOLS::ProjectTitle", "writeValue": {
        "DOMAIN": "OrvixSrv", "MAPPING": "Config::PROJECTNAME", "ACCESS": 1}})
    require(await user.value({"symbol": "ProjectTitle"}) == "Access project", "the account cannot read ProjectTitle")
    await user.refused({"symbol": "ProjectTitle", "writeValue": "Renamed"})
    await guest.refused({"symbol": "ProjectTitle"})
    # The administrator reads and writes the whole configuration.
    whole = await admin.value({"symbol": "GetConfiguration", "writeValue": {"name": "default", "domain": "OrvixSrv"}})
    require(isinstance(whole, dict) and "USERGROUPS" in whole, "the administrator read %r" % whole)
    await admin.value({"symbol": "OrvixSrv.Config::PROJECTVERSION", "writeValue": "1.2"})
    # The login page is shown where a guest may not read the page itself.
    await admin.value({"symbol": "OrvixSrv.Config::USERGROUPS::__SystemGuests::FILEACCESS", "writeValue": 0})


async def local_client_without_login(server):
    client = Account(await connect(server), "local client")
    try:
        require(await client.value({"symbol": "GetSymbolAccess", "writeValue": "OrvixSrv.Config"}) == 3,
                "a local client that need not log in lost the server's configuration")
        require(await client.value({"symbol": "OrvixSrv.Config::PROJECTVERSION"}) == "1.2",
                "the administrator's write did not stay")
    finally:
        await client.close()


def exports_refused_over_http(server):
    """The plain account logged in through the login page gets no export of a domain's configuration."""
    jar = os.path.join(server.work, "user-cookies.txt")
    tokens = []
    server_e2e.wait_until(lambda: tokens.append(login_form(server, jar)) or tokens[-1],
                          "the login page was never served: %r" % (curl(server, "/Config/OrvixSrv")[:2],),
                          PATIENCE_SECONDS)
    status, _, answer = post_login(server, jar, userName=USER, password=USER_PASSWORD, CSRF_TOKEN=tokens[-1])
    require(status == 200 and answer.get("sessionId"), "the account's login on the page: %d %r" % (status, answer))
    for domain in ("OrvixSrv", USER_DOMAIN):
        status, headers, body = curl(server, "/Export/" + domain, "-c", jar, "-b", jar)
        require(status != 200 and "content-disposition" not in headers and b"PROJECTNAME" not in body and
                b"USERS" not in body, "the account's export of %s: %d %r %r" % (domain, status, headers, body[:300]))


def case_config_access(server):
    start_logging_in(server)
    asyncio.run(with_accounts(server, configuration_reads_and_writes))
    exports_refused_over_http(server)
    stop_cleanly(server)
    # Where a local client need not log in, it keeps the configuration.
    server.start(options=["--requireAuth=1"])
    asyncio.run(local_client_without_login(server))
    stop_cleanly(server)


# ---- The administrators' commands

async def administrators_commands(server):
    admin = await administrator(server)
    await add_user(admin, USER, USER_PASSWORD)
    await add_user(admin, VICTIM, VICTIM_PASSWORD)
    user = await account(server, USER, USER_PASSWORD)
    try:
        events = await admin.value({"symbol": "OrvixSqliteLogger.ListEvents"})
        require(events, "the event log is empty before the case")
        for command in ADMIN_COMMANDS + DEVICE_COMMANDS:
            await user.refused(command)
            require(await user.value({"symbol": "GetSymbolAccess", "writeValue": command["symbol"]}) == 0,
                    "the account's access to %s is not 0" % command["symbol"])
        # Nothing changed: the victim still logs in as itself, the log still holds its events.
        victim = await account(server, VICTIM, VICTIM_PASSWORD)
        await victim.close()
        require(len(await admin.value({"symbol": "OrvixSqliteLogger.ListEvents"})) >= len(events),
                "the refused Clear emptied the event log")
        # The server's ListUsers runs the domains' listings with the caller's groups: the account's names nobody.
        require(await user.value({"symbol": "ListUsers", "version": 2}) == [], "ListUsers named accounts to a user")
        listed = await admin.value({"symbol": "ListUsers", "version": 2})
        names = sorted(entry.get("name") for entry in listed)
        require(USER in names and VICTIM in names, "the administrator's ListUsers lists %r" % names)

        # The administrator still runs them.
        sessions = await admin.value({"symbol": "ListActiveSessions"})
        require(sessions.get("clients"), "the administrator's ListActiveSessions lists %r" % sessions)
        require(VICTIM in await admin.value({"symbol": "OrvixUserManagement.ListUsers"}),
                "the administrator's listing of the extension lacks the victim")
        await admin.value({"symbol": "OrvixUserManagement.DisableUser", "writeValue": VICTIM})
        require(VICTIM in await admin.value({"symbol": "OrvixUserManagement.ListDisabledUsers"}),
                "the victim was not disabled")
        for command in DEVICE_COMMANDS:
            answered = await admin.one(command)
            require(code_of(answered) != INSUFFICIENT_ACCESS, "the administrator was refused %r" % answered)
    finally:
        await user.close()
        await admin.close()


def case_admin_commands(server):
    start_logging_in(server)
    asyncio.run(administrators_commands(server))
    stop_cleanly(server)


# ---- A storage of the earlier version

def storage(server):
    return sqlite3.connect(os.path.join(server.work, STORAGE_FILE))


def server_domain_id(database):
    rows = database.execute("SELECT DISTINCT domainid FROM value WHERE path = 'SYMBOLS::ListActiveSessions'").fetchall()
    require(len(rows) == 1, "the server's SYMBOLS entry of ListActiveSessions is stored as %r" % rows)
    return rows[0][0]


def make_earlier_storage(server):
    """Rewrites the stopped server's storage as the earlier version left it: the closed commands at access 3
    (one given 2 on purpose), no grants of the guests, and its older configuration version."""
    with storage(server) as database:
        domain = server_domain_id(database)
        changed = 0
        for name in CLOSED_COMMANDS:
            access = 2 if name == KEPT_ON_PURPOSE else 3
            changed += database.execute("UPDATE value SET value = ? WHERE domainid = ? AND path = ?",
                                        (access, domain, "SYMBOLS::%s::ACCESS" % name)).rowcount
        require(changed >= 11, "only %d of the closed commands are stored" % changed)
        database.execute("DELETE FROM value WHERE domainid = ? AND path IN (?, ?)", (
            domain, "USERGROUPS::__SystemGuests::SYMBOLS::ChangeUserSettings",
            "USERGROUPS::__SystemGuests::SYMBOLS::ListFiles"))
        versions = database.execute("UPDATE domain SET version = ? WHERE id = ?",
                                    (EARLIER_SERVER_CONFIG_VERSION, domain)).rowcount
        require(versions == 1, "the server's domain row was not found")


def stored_access(server, name):
    with storage(server) as database:
        rows = database.execute("SELECT value FROM value WHERE domainid = ? AND path = ?",
                                (server_domain_id(database), "SYMBOLS::%s::ACCESS" % name)).fetchall()
    return rows[0][0] if rows else None


async def closed_after_upgrade(admin, user, guest):
    for name in CLOSED_COMMANDS:
        known = await admin.one({"symbol": "GetSymbolAccess", "writeValue": name})
        if "error" in known:
            continue
        expected = 2 if name == KEPT_ON_PURPOSE else 0
        require(await user.value({"symbol": "GetSymbolAccess", "writeValue": name}) == expected,
                "after the upgrade the account's access to %s is not %d" % (name, expected))
    for command in ADMIN_COMMANDS:
        if command["symbol"] != KEPT_ON_PURPOSE:
            await user.refused(command)
    # The guests' grants of this version came with the upgrade.
    settings = await guest.value({"symbol": "ChangeUserSettings"})
    require(isinstance(settings, dict) and "groups" in settings, "the guest's settings read %r" % settings)
    # An administrator opens one of them again on purpose.
    await admin.value({"symbol": "OrvixSrv.Config::SYMBOLS::ListActiveSessions::ACCESS", "writeValue": 3})


async def kept_after_restart(admin, user, guest):
    require(await user.value({"symbol": "GetSymbolAccess", "writeValue": "ListActiveSessions"}) == 3,
            "the later start closed what the administrator opened")
    await user.value({"symbol": "ListActiveSessions"})


def case_upgrade(server):
    start_logging_in(server)
    asyncio.run(with_accounts(server, lambda *accounts: asyncio.sleep(0)))
    stop_cleanly(server)
    make_earlier_storage(server)
    require(stored_access(server, "OrvixUserManagement.DisableUser") == 3, "the earlier storage was not written")

    server.start(options=["--requireAuth=2"])
    asyncio.run(with_accounts(server, closed_after_upgrade, new_user=False))
    stop_cleanly(server)
    require(stored_access(server, "OrvixUserManagement.DisableUser") == 0, "the upgrade was not stored")

    server.start(options=["--requireAuth=2"])
    asyncio.run(with_accounts(server, kept_after_restart, new_user=False))
    stop_cleanly(server)


# ---- The guests

async def guests_own_settings_and_files(admin, user, guest):
    settings = await guest.value({"symbol": "ChangeUserSettings"})
    require(settings.get("groups") == ["__SystemGuests"], "the guest's settings read %r" % settings)
    await guest.refused({"symbol": "ChangeUserSettings", "writeValue": {"locale": "de-DE"}})
    require((await guest.value({"symbol": "ChangeUserSettings"})).get("locale") == settings.get("locale"),
            "the refused change of the guest's settings was written")

    for access, listed in ((1, True), (0, False)):
        await admin.value({"symbol": "OrvixSrv.Config::USERGROUPS::__SystemGuests::FILEACCESS", "writeValue": access})
        answered = await guest.one({"symbol": "ListFiles", "writeValue": "/"})
        if listed:
            require("error" not in answered and answered.get("readValue"),
                    "with FILEACCESS 1 the guest's listing was answered %r" % answered)
        else:
            require(code_of(answered) == INSUFFICIENT_ACCESS,
                    "with FILEACCESS 0 the guest's listing was answered %r" % answered)
    # A folder the guests' FILES rule opens is listed while the rest stays closed.
    await admin.value({"symbol": "OrvixSrv.Config::USERGROUPS::__SystemGuests::FILES",
                       "writeValue": {"/Images": 1}, "commandOptions": ["Replace"]})
    require("error" not in await guest.one({"symbol": "ListFiles", "writeValue": "/Images"}),
            "the guest cannot list the folder its FILES rule opens")
    await guest.refused({"symbol": "ListFiles", "writeValue": "/"})


def case_guest_commands(server):
    serve_accounts(server, guests_own_settings_and_files)


# ---- Pages

def page_upload(name, content):
    return {"symbol": "Upload", "writeValue": {"fileName": name, "data": base64.b64encode(content).decode(),
                                               "chunkType": 0}}


def guest_get(server, path):
    try:
        with urllib.request.urlopen(server.url().rstrip("/") + path, timeout=30) as answer:
            return answer.status
    except urllib.error.HTTPError as error:
        return error.code


async def pages_placed_by_administrators_only(server, admin, user, guest):
    # Write access to every file and the grants of Upload, Rename and Copy.
    for key, value in (("USERGROUPS::__SystemUsers::FILEACCESS", 3),
                       ("USERGROUPS::__SystemUsers::SYMBOLS::Upload", 3),
                       ("USERGROUPS::__SystemUsers::SYMBOLS::Rename", 3),
                       ("USERGROUPS::__SystemUsers::SYMBOLS::Copy", 3)):
        await admin.value({"symbol": "OrvixSrv.Config::" + key, "writeValue": value})
    page = b"<% os.execute('touch pwned') %>page"
    project = os.path.join(server.work, "project")
    for name in ("/pwn.lp", "/pwn.LP", "/Images/pwn.lua"):
        answered = await user.refused(page_upload(name, page))
        require((answered.get("error") or {}).get("reason") == PAGE_REFUSAL,
                "the refusal of %s carries %r" % (name, answered.get("error")))
    # A file of another kind is the account's to write, but not to rename or copy into a page.
    await user.value(page_upload("/plain.txt", page))
    require(os.path.isfile(os.path.join(project, "plain.txt")), "the account's text file was not written")
    for command in ("Rename", "Copy"):
        await user.refused({"symbol": command, "writeValue": {"old": "VIRTUALDIRECTORIES::/plain.txt",
                                                              "new": "VIRTUALDIRECTORIES::/pwn.lp"}})
    placed = [name for name in os.listdir(project) if name.lower().startswith("pwn.")]
    require(not placed, "a page of the account's reached the project: %r" % placed)
    status = guest_get(server, "/pwn.lp")
    never = guest_get(server, "/never-there.lp")
    # A guest meets the login page (or a miss) for both alike: nothing tells the refused page from one never made.
    require(status == never, "the guest's GET of /pwn.lp was answered %d, of a page that never existed %d"
            % (status, never))
    require(not os.path.exists(os.path.join(server.work, "pwned")), "the account's page ran")

    # The administrator places one.
    await admin.value(page_upload("/admin.lp", b"<%= 6 * 7 %>"))
    require(os.path.isfile(os.path.join(project, "admin.lp")), "the administrator's page was not written")


def case_script_pages(server):
    start_logging_in(server)
    asyncio.run(with_accounts(server, lambda admin, user, guest:
                              pages_placed_by_administrators_only(server, admin, user, guest)))
    stop_cleanly(server)


def main():
    # The harness's entry runs the case in its fresh working directory; it knows the cases of this file too.
    server_e2e.CASES.update({"config_access": case_config_access, "admin_commands": case_admin_commands,
                             "upgrade": case_upgrade, "guest_commands": case_guest_commands,
                             "script_pages": case_script_pages})
    return server_e2e.main()


if __name__ == "__main__":
    sys.exit(main())
