#!/usr/bin/python3
"""The server's user and session commands on the real program with its user management extension, over
WebSocket on 127.0.0.1 without login: a user is added, listed, changed and removed through the server commands,
and the session queries and listings answer a client that need not log in.

    user_commands_e2e.py --program PATH --project DIR CASE

Every case runs in a fresh temporary working directory through the harness of server_e2e.py beside it.
"""

import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e  # noqa: E402
from server_e2e import PATIENCE_SECONDS, require, stop_cleanly  # noqa: E402
from symbol_commands_e2e import connect, error_of, one, read_of  # noqa: E402

INVALID_PARAMETER = 269
UNEXPECTED_FIELD = 1541
USER_DOMAIN = "OrvixUserManagement"
USER = "e2e-operator"
# Long and mixed enough for the extension's password rules.
PASSWORD = "Kw4-operator-Zr8!x"
BUILT_IN_GROUPS = ["__SystemAdministrators", "__SystemGuests", "__SystemMaintenanceUsers", "__SystemUsers"]
USER_ENTRY = "OrvixSrv.Config::USERGROUPUSERS::%s::%s" % (USER_DOMAIN, USER)


async def refused_with(client, command, code):
    answer = await one(client, command)
    require(error_of(answer).get("code") == code, "%r was answered %r" % (command, answer))


async def user_management_initialised(client):
    """ListDomains once the user management extension is initialised; it starts after the endpoints."""
    deadline = time.monotonic() + PATIENCE_SECONDS
    while True:
        domains = read_of(await one(client, {"symbol": "ListDomains"}))
        if (domains.get(USER_DOMAIN) or {}).get("state") == "Initialized":
            return domains
        require(time.monotonic() < deadline, "the user management never initialised: %r" % domains)
        await asyncio.sleep(0.2)


async def listed_users(client):
    users = read_of(await one(client, {"symbol": "ListUsers", "version": 2}))
    return {(user.get("domain"), user.get("name")): user for user in users}


async def a_user_through_its_life(client):
    """Added with its domain's AddUser and settings, listed, given other groups, then removed everywhere."""
    added = read_of(await one(client, {"symbol": "AddOrChangeUser", "writeValue": {
        "userName": USER, "domain": USER_DOMAIN, "parameters": {"password": PASSWORD},
        "settings": {"locale": "de-DE"}}}))
    settings = (added or {}).get("settings") or {}
    require(settings.get("locale") == "de-DE" and settings.get("groups") == ["__SystemUsers"],
            "AddOrChangeUser answered %r" % added)

    names = read_of(await one(client, {"symbol": "ListUserNames"}))
    require(USER in names and "__SystemGuest" not in names and "__SystemUser" not in names,
            "ListUserNames answered %r" % names)
    user = (await listed_users(client)).get((USER_DOMAIN, USER))
    require(user is not None and user.get("locale") == "de-DE" and user.get("groups") == ["__SystemUsers"],
            "ListUsers lists the user as %r" % user)

    groups = ["__SystemUsers", "__SystemMaintenanceUsers"]
    changed = read_of(await one(client, {"symbol": "AddOrChangeUser", "writeValue": {
        "userName": USER, "domain": USER_DOMAIN, "settings": {"groups": groups}}}))
    require(((changed or {}).get("settings") or {}).get("groups") == groups, "the change answered %r" % changed)
    stored = read_of(await one(client, {"symbol": USER_ENTRY + "::USERGROUPUSERS_GROUPS"}))
    require(stored == groups, "the user's groups are stored as %r" % stored)

    await refused_with(client, {"symbol": "AddOrChangeUser", "writeValue": {
        "userName": USER_DOMAIN + "::" + USER, "domain": USER_DOMAIN}}, INVALID_PARAMETER)

    read_of(await one(client, {"symbol": "RemoveUser", "writeValue": USER_DOMAIN + "::" + USER}))
    require((USER_DOMAIN, USER) not in await listed_users(client), "ListUsers still lists the removed user")
    names = read_of(await one(client, {"symbol": "ListUserNames"}))
    require(USER not in names, "ListUserNames still names the removed user: %r" % names)
    account = await one(client, {"symbol": USER_DOMAIN + ".Config::USERS::" + USER})
    require("readValue" not in account or account.get("readValue") is None,
            "the extension still keeps the account: %r" % account)


async def own_settings(client):
    """The session's user reads its settings, may not change its groups, and needs two passwords to change one."""
    current = read_of(await one(client, {"symbol": "ChangeUserSettings"}))
    require(sorted(current or {}) == ["autoLogoff", "groups", "locale", "timeFormatLocale", "timeZone"],
            "ChangeUserSettings answered %r" % current)
    await refused_with(client, {"symbol": "ChangeUserSettings", "writeValue": {"groups": ["__SystemAdministrators"]}},
                       UNEXPECTED_FIELD)
    await refused_with(client, {"symbol": "ChangeUserSettings", "writeValue": {"changePassword": {}}},
                       INVALID_PARAMETER)


async def queries(client, domains):
    """The defaults, the session queries and the listings of a client that need not log in."""
    require(read_of(await one(client, {"symbol": "DefaultUserGroup"})) == "__SystemUsers", "DefaultUserGroup")
    require(read_of(await one(client, {"symbol": "DefaultAuthExtension"})) == USER_DOMAIN, "DefaultAuthExtension")
    require(read_of(await one(client, {"symbol": "IsAuthRequired"})) is False, "IsAuthRequired")
    user = read_of(await one(client, {"symbol": "GetCurrentUser"}))
    require(user.get("name") == "__SystemUser" and "domain" not in user and user.get("session", "").endswith("..."),
            "GetCurrentUser answered %r" % user)
    require(read_of(await one(client, {"symbol": "GetSymbolAccess", "writeValue": "ListDomains"})) == 3,
            "GetSymbolAccess of ListDomains")
    await refused_with(client, {"symbol": "GetSymbolAccess", "writeValue": "NoSuchSymbol"}, INVALID_PARAMETER)
    await refused_with(client, {"symbol": "ForceLogout", "writeValue": {}}, INVALID_PARAMETER)
    await refused_with(client, {"symbol": "Unsubscribe", "writeValue": 123456}, INVALID_PARAMETER)
    information = read_of(await one(client, {"symbol": "GetServerInformation"}))
    require(information.get("state") == 1, "GetServerInformation answered %r" % information)

    server = domains.get("OrvixSrv") or {}
    require(server.get("state") == "Initialized" and server.get("required") is True and server.get("loaded") is True
            and server.get("authExtension") is False, "ListDomains lists the server as %r" % server)
    users = domains.get(USER_DOMAIN) or {}
    require(users.get("authExtension") is True and users.get("extension") == USER_DOMAIN,
            "ListDomains lists the user management as %r" % users)
    groups = read_of(await one(client, {"symbol": "ListUserGroups"}))
    require(sorted(groups) == BUILT_IN_GROUPS, "ListUserGroups answered %r" % groups)


async def all_user_commands(server):
    client = await connect(server)
    try:
        domains = await user_management_initialised(client)
        await a_user_through_its_life(client)
        await own_settings(client)
        await queries(client, domains)
    finally:
        await client.connection.close()


def case_user_commands(server):
    server.start(options=["--requireAuth=0"])
    asyncio.run(all_user_commands(server))
    stop_cleanly(server)


def main():
    # The harness's entry runs the case in its fresh working directory; it knows the cases of this file too.
    server_e2e.CASES["user_commands"] = case_user_commands
    return server_e2e.main()


if __name__ == "__main__":
    sys.exit(main())
