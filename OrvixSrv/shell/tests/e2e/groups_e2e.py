#!/usr/bin/python3
"""User groups, the symbols the server maps and the extensions' texts on the real program, over WebSocket and
curl on 127.0.0.1.

    groups_e2e.py --program PATH --project DIR CASE

localization_export: /ExportLocalization of each built-in extension downloads the English texts of the
    language file beside the program, also when the server works in another directory.
groups_and_symbols: under REQUIREAUTH 2, a renamed group keeps its members; a rename onto an existing group is
    refused and moves nobody; a symbol added for a group is read by a member of the group and refused to
    another account; AddSymbols of the server's own domain lists its symbols; a replacement of SYMBOLS without
    the server's configuration symbol is refused and keeps it.

Every case runs in a fresh temporary working directory through the harness of server_e2e.py beside it.
"""

import asyncio
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e  # noqa: E402
from access_e2e import (USER, USER_DOMAIN, USER_PASSWORD, VICTIM, VICTIM_PASSWORD, account, add_user,  # noqa: E402
                        administrator, code_of, start_logging_in)
from files_e2e import curl  # noqa: E402
from server_e2e import PATIENCE_SECONDS, require, stop_cleanly  # noqa: E402

INVALID_PARAMETER = 269
INSUFFICIENT_ACCESS = 4101
SYMBOL_SCHEMA_MISSING = 514
BUILTIN_EXTENSIONS = ("OrvixLua", "OrvixUserManagement", "OrvixSqliteLogger", "OrvixPyx")


# ---- The localization export

def language_texts(program, extension):
    """The texts of the extension's English language file beside the program, as the export gives them."""
    path = os.path.join(os.path.dirname(os.path.abspath(program)), extension + ".Language.en.json")
    with open(path, encoding="utf-8") as file:
        document = json.load(file)
    require(document.get("locale") == "en", "%s names the locale %r" % (path, document.get("locale")))
    return {name: text for name, text in document["localizedText"].items() if isinstance(text, str)}


def case_localization_export(server):
    server.start(options=["--requireAuth=0"])
    require(not os.path.exists(os.path.join(server.work, "OrvixLua.Language.en.json")),
            "the working directory holds a language file of its own")
    for extension in BUILTIN_EXTENSIONS:
        wanted = language_texts(server.program, extension)
        require(wanted, "the language file of %s holds no text" % extension)
        path = "/ExportLocalization/%s/en" % extension
        # The extensions load after the endpoints listen: until one is there it is no domain yet.
        deadline = time.monotonic() + PATIENCE_SECONDS
        while True:
            status, headers, body = curl(server, path)
            if status == 200 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        require(status == 200, "%s answered %d: %r" % (path, status, body[:200]))
        name = extension + ".Language.en.json"
        require(headers.get("content-disposition") == 'attachment; filename="%s"' % name,
                "%s was sent as %r" % (path, headers.get("content-disposition")))
        require(headers.get("content-type", "").startswith("application/json"),
                "%s was sent as %r" % (path, headers.get("content-type")))
        document = json.loads(body)
        require(document == {"locale": "en", "localizedText": wanted},
                "%s gave %d texts of %d, locale %r" % (path, len(document.get("localizedText") or {}), len(wanted),
                                                     document.get("locale")))
    # A locale without a file stays not found.
    status, _, _ = curl(server, "/ExportLocalization/OrvixLua/fr")
    require(status == 404, "a locale without texts answered %d" % status)
    stop_cleanly(server)


# ---- Groups and symbols

def config(key):
    return "OrvixSrv.Config::" + key


def user_groups_key(user):
    return "USERGROUPUSERS::%s::%s::USERGROUPUSERS_GROUPS" % (USER_DOMAIN, user)


async def group_rename(admin):
    """The members of a renamed group are members of the new name; a rename onto an existing group is refused
    with the rename's own text and changes nobody's groups."""
    await admin.value({"symbol": "Copy", "writeValue": {"old": "USERGROUPS::__SystemUsers", "new": "USERGROUPS::Crew"}})
    await admin.value({"symbol": config(user_groups_key(USER)), "writeValue": ["Crew"]})

    await admin.value({"symbol": "Rename", "writeValue": {"old": "USERGROUPS::Crew", "new": "USERGROUPS::Shift"}})
    groups = await admin.value({"symbol": config("USERGROUPS")})
    require("Shift" in groups and "Crew" not in groups, "after the rename USERGROUPS holds %r" % sorted(groups))
    members = await admin.value({"symbol": config(user_groups_key(USER))})
    require(members == ["Shift"], "after the rename %s is in %r" % (USER, members))

    onto = await admin.one({"symbol": "Rename", "writeValue": {"old": "USERGROUPS::Shift",
                                                                "new": "USERGROUPS::__SystemUsers"}})
    error = onto.get("error") or {}
    require((error.get("code"), error.get("reason")) ==
            (INVALID_PARAMETER, "An item with name USERGROUPS::__SystemUsers already exists."),
            "a rename onto an existing group was answered %r" % onto)
    members = await admin.value({"symbol": config(user_groups_key(USER))})
    require(members == ["Shift"], "the refused rename moved %s into %r" % (USER, members))
    victims = await admin.value({"symbol": config(user_groups_key(VICTIM))})
    require(victims == ["__SystemUsers"], "the refused rename moved %s into %r" % (VICTIM, victims))
    groups = await admin.value({"symbol": config("USERGROUPS")})
    require("Shift" in groups, "the refused rename removed Shift: %r" % sorted(groups))


async def group_symbol(admin, member, other):
    """AddSymbol with USERGROUPS gives each group named its entry, a list at the symbol's ACCESS, a map at the
    access it names: a member of the group reads the symbol, an account of another group is refused."""
    for name, access, groups, entry in (("E2E.Listed", 1, ["__SystemUsers"], 1),
                                        ("E2E.Who", 0, {"__SystemUsers": 1}, 1)):
        added = await admin.value({"symbol": "AddSymbol", "writeValue": {
            "NAME": name, "DOMAIN": "OrvixSrv", "MAPPING": "GetCurrentUser", "ACCESS": access, "USERGROUPS": groups}})
        require(added == {"name": name}, "AddSymbol answered %r" % added)
        written = await admin.value({"symbol": config("USERGROUPS::__SystemUsers::SYMBOLS::" + name)})
        require(written == entry, "the group's entry of %s is %r" % (name, written))
        shift = await admin.value({"symbol": config("USERGROUPS::Shift::SYMBOLS")})
        require(name not in (shift or {}), "another group got an entry of %s too: %r" % (name, shift))

    read = await member.value({"symbol": "E2E.Who"})
    require(isinstance(read, dict) and read.get("name") == VICTIM, "the group's member read %r" % read)
    refused = await other.one({"symbol": "E2E.Who"})
    require(code_of(refused) == INSUFFICIENT_ACCESS, "an account of another group was answered %r" % refused)


async def server_symbols(admin):
    """AddSymbols for the server's own domain runs both of its listings in the one server group."""
    listed = await admin.one({"symbol": "AddSymbols", "writeValue": {"domain": "OrvixSrv", "dryRun": True}})
    # The server's tree marks nothing to add: the listing is empty, not refused for want of a tree.
    require("error" not in listed and listed.get("readValue") == {}, "AddSymbols of OrvixSrv was answered %r" % listed)


async def protected_symbol(admin):
    """SYMBOLS replaced by a map without the server's configuration symbol is refused as that replacement,
    and the symbol stays."""
    replaced = await admin.one({"symbol": config("SYMBOLS"), "writeValue": {}, "commandOptions": ["Replace"]})
    error = replaced.get("error") or {}
    require((error.get("code"), error.get("reason")) == (SYMBOL_SCHEMA_MISSING, "SYMBOLS::OrvixSrv.Config"),
            "replacing SYMBOLS was answered %r" % replaced)
    kept = await admin.value({"symbol": config("SYMBOLS::OrvixSrv.Config")})
    require(isinstance(kept, dict) and kept.get("DOMAIN") == "OrvixSrv", "the entry is now %r" % kept)


async def groups_and_symbols(server):
    admin = await administrator(server)
    await add_user(admin, USER, USER_PASSWORD)
    await add_user(admin, VICTIM, VICTIM_PASSWORD)
    try:
        await group_rename(admin)
        member = await account(server, VICTIM, VICTIM_PASSWORD)
        other = await account(server, USER, USER_PASSWORD)
        try:
            await group_symbol(admin, member, other)
        finally:
            await member.close()
            await other.close()
        await server_symbols(admin)
        await protected_symbol(admin)
    finally:
        await admin.close()


def case_groups_and_symbols(server):
    start_logging_in(server)
    asyncio.run(groups_and_symbols(server))
    stop_cleanly(server)


def main():
    server_e2e.CASES["localization_export"] = case_localization_export
    server_e2e.CASES["groups_and_symbols"] = case_groups_and_symbols
    return server_e2e.main()


if __name__ == "__main__":
    sys.exit(main())
