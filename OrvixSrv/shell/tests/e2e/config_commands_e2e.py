#!/usr/bin/python3
"""The configuration commands of the real server program, one case per run, each in a fresh working directory
on 127.0.0.1, asked by a local client that need not log in (harness: server_e2e.py).

    config_commands_e2e.py --program PATH --project DIR CASE

named_configurations: ListConfigurations, DeleteConfiguration, RenameConfiguration, AddToConfiguration,
    RemoveFromConfiguration and the read of a named configuration completed over "default", on the text-file
    storage, the one that keeps named configurations.
config_read_write: GetConfiguration and Export of the server's configuration, Import, SetConfiguration and
    Remove.
config_moves: Copy and Rename of a user group, and of the files below a virtual directory and its entry.
named_in_every_domain: a name added to CONFIGURATIONS (with Add, or as one entry by its index) is a
    configuration of every domain: listed, written and read in each, renamed, and still there after a restart.
named_refused_by_storage: on the SQLite storage, which keeps "default" alone, adding a name fails with the
    storage's code and text and leaves CONFIGURATIONS as it was.
virtual_directory_members: a plain write of VIRTUALDIRECTORIES adds its member, which curl is served from while
    the root's pages stay; a member is written, read and deleted by its path; the member checks still refuse.
"""

import asyncio
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_e2e as harness  # noqa: E402
from file_commands_e2e import config_write, one, refusal  # noqa: E402

require = harness.require
UNEXPECTED = 258
INVALID_PATH = 279
INVALID_PARAMETER = 269
NOT_IMPLEMENTED = 272
ENTRY_NOT_FOUND = 292
INVALID_SUBSYMBOL = 512
HIDDEN_KEYS = ("CERTIFICATE", "KEY", "KEYPASSWORD", "TEMPDH", "SELFSIGNEDROOTCA", "SELFSIGNEDROOTCAKEY", "ENDPOINTS")
HINTS = ["BarHintA", "BarHintB", "BarHintA"]
DOMAINS = ("OrvixSrv",) + harness.BUILT_IN_EXTENSIONS
TEXT_STORAGE = ["--storage=OrvixTextStorage"]
# One key of each domain's schema and a value other than its default, written into a named configuration.
NAMED_VALUES = {"OrvixSrv": ("PROJECTNAME", "Night shift"), "OrvixLua": ("SCRIPT_TIMEOUT", "PT45S")}


async def read(server, key):
    return harness.succeeded(await one(server, {"symbol": "OrvixSrv.Config::" + key}))


async def expect_codes(server, cases):
    """Each (command, code) answered with that code (None: without an error)."""
    for command, code in cases:
        answered = await one(server, command)
        require(refusal(answered)[0] == code, "%r was answered %r" % (command, answered))


async def named_configurations(server):
    listed = harness.succeeded(await one(server, {"symbol": "ListConfigurations"}))
    require(isinstance(listed, list) and "default" in listed and all(isinstance(name, str) for name in listed),
            "ListConfigurations answered %r" % listed)

    # Each entry added makes its configuration in every domain.
    harness.succeeded(await one(server, {"symbol": "OrvixSrv.Config::CONFIGURATIONS", "writeValue": ["night", "spare"],
                                         "commandOptions": ["Add"]}))
    listed = await read(server, "CONFIGURATIONS")
    require(listed == ["night", "spare"], "CONFIGURATIONS is %r" % listed)
    await expect_codes(server, [
        ({"symbol": "DeleteConfiguration", "writeValue": "nowhere"}, ENTRY_NOT_FOUND),
        ({"symbol": "RenameConfiguration", "writeValue": {"old": "spare"}}, INVALID_PARAMETER),
        ({"symbol": "RenameConfiguration", "writeValue": {"old": "nowhere", "new": "other"}}, ENTRY_NOT_FOUND),
        ({"symbol": "AddToConfiguration", "writeValue": {"name": "spare", "path": 5, "domain": "OrvixSrv"}},
         INVALID_PARAMETER),
        ({"symbol": "RemoveFromConfiguration",
          "writeValue": {"name": "spare", "path": "PROJECTNAME", "domain": "OrvixSrv"}}, NOT_IMPLEMENTED),
    ])
    harness.succeeded(await one(server, {"symbol": "DeleteConfiguration", "writeValue": "night"}))
    listed = await read(server, "CONFIGURATIONS")
    require(listed == ["spare"], "after DeleteConfiguration CONFIGURATIONS is %r" % listed)

    # A value of "default" copied into the named configuration, and that configuration read alone and completed.
    harness.succeeded(await one(server, {"symbol": "SetConfiguration", "writeValue": {
        "name": "default", "domain": "OrvixSrv", "symbol": "PROJECTNAME", "data": "Day shift"}}))
    harness.succeeded(await one(server, {"symbol": "AddToConfiguration",
                                         "writeValue": {"name": "spare", "path": "PROJECTNAME", "domain": "OrvixSrv"}}))
    alone = harness.succeeded(await one(server, {"symbol": "GetConfiguration",
                                                 "writeValue": {"name": "spare", "domain": "OrvixSrv"}}))
    require(alone.get("PROJECTNAME") == "Day shift", "the named configuration reads %r" % alone)
    full = harness.succeeded(await one(server, {"symbol": "GetConfiguration",
                                                "writeValue": {"name": "spare", "domain": "OrvixSrv", "full": True}}))
    require(full.get("PROJECTNAME") == "Day shift" and "USERGROUPS" in full, "the full form reads %r" % full)
    require(not any(key in full for key in HIDDEN_KEYS), "the full form gives out %r" % sorted(full))

    # The storage lists what it holds; a rename takes the configuration along in every domain.
    listed = harness.succeeded(await one(server, {"symbol": "ListConfigurations"}))
    require(listed[:1] == ["default"] and "spare" in listed, "ListConfigurations answered %r" % listed)
    gone = await one(server, {"symbol": "GetConfiguration", "writeValue": {"name": "night", "domain": "OrvixSrv"}})
    require(refusal(gone)[0] not in (None, 0), "the deleted configuration still reads %r" % gone)
    harness.succeeded(await one(server, {"symbol": "RenameConfiguration", "writeValue": {"old": "spare", "new": "later"}}))
    require(await read(server, "CONFIGURATIONS") == ["later"], "the rename left CONFIGURATIONS at %r" %
            await read(server, "CONFIGURATIONS"))
    later = harness.succeeded(await one(server, {"symbol": "GetConfiguration",
                                                 "writeValue": {"name": "later", "domain": "OrvixSrv"}}))
    require(later.get("PROJECTNAME") == "Day shift", "the renamed configuration reads %r" % later)


async def config_read_write(server):
    # The server's own storage keeps "default" alone.
    listed = harness.succeeded(await one(server, {"symbol": "ListConfigurations"}))
    require(listed == ["default"], "ListConfigurations answered %r" % listed)
    for full in (False, True):
        command = {"symbol": "GetConfiguration", "writeValue": {"name": "default", "domain": "OrvixSrv", "full": full}}
        answered = await one(server, command)
        configuration = harness.succeeded(answered)
        require(answered.get("symbol") == "GetConfiguration", "the answer names %r" % answered.get("symbol"))
        require(isinstance(configuration, dict) and "USERGROUPS" in configuration,
                "GetConfiguration answered %r" % configuration)
        shown = [key for key in HIDDEN_KEYS if key in configuration]
        require(not shown, "GetConfiguration with full %s gives out %s" % (full, shown))
    exported = harness.succeeded(await one(server, {"symbol": "Export",
                                                    "writeValue": {"name": "default", "domain": "OrvixSrv"}}))
    require("USERGROUPS" in exported and not any(key in exported for key in HIDDEN_KEYS),
            "Export answered %r" % sorted(exported))
    require(refusal(await one(server, {"symbol": "GetConfiguration", "writeValue": {"name": "default"}}))[0] ==
            INVALID_PARAMETER, "GetConfiguration without a domain was answered")
    unknown = await one(server, {"symbol": "GetConfiguration", "writeValue": {"name": "default", "domain": "Nowhere"}})
    require(refusal(unknown)[0] not in (None, 0) and unknown.get("readValue") is None,
            "an unknown domain was answered %r" % unknown)

    harness.succeeded(await one(server, {"symbol": "Import", "writeValue": {"commands": [
        {"symbol": "OrvixSrv.Config::PROJECTNAME", "writeValue": "Imported"}]}}))
    require(await read(server, "PROJECTNAME") == "Imported", "Import did not set PROJECTNAME")
    await expect_codes(server, [
        ({"symbol": "Import", "writeValue": {"commands": []}}, INVALID_PARAMETER),
        ({"symbol": "Remove", "writeValue": {"path": "USERGROUPS", "domain": "OrvixSrv", "value": "x"}},
         INVALID_PARAMETER),
    ])
    wrong = await one(server, {"symbol": "Import", "writeValue": {"commands": [
        {"symbol": "OrvixSrv.Config::PROJECTNAME", "writeValue": {"not": "a text"}}]}})
    require(refusal(wrong)[0] not in (None, 0), "a wrongly typed import was answered %r" % wrong)
    require(await read(server, "PROJECTNAME") == "Imported", "the refused import changed PROJECTNAME")

    harness.succeeded(await one(server, {"symbol": "SetConfiguration", "writeValue": {
        "name": "default", "domain": "OrvixSrv", "symbol": "PROJECTVERSION", "data": "4.2.1"}}))
    require(await read(server, "PROJECTVERSION") == "4.2.1", "SetConfiguration did not write PROJECTVERSION")

    harness.succeeded(await one(server, config_write("DISABLED_CONFIGURATION_HINTS", HINTS)))
    harness.succeeded(await one(server, {"symbol": "Remove", "writeValue": {
        "path": "DISABLED_CONFIGURATION_HINTS", "domain": "OrvixSrv", "value": "BarHintA"}}))
    left = await read(server, "DISABLED_CONFIGURATION_HINTS")
    require(left == ["BarHintB"], "Remove left %r" % left)


async def config_moves(server, folder):
    harness.succeeded(await one(server, {"symbol": "Copy",
                                         "writeValue": {"old": "USERGROUPS::__SystemUsers", "new": "USERGROUPS::Crew"}}))
    groups = await read(server, "USERGROUPS")
    require("__SystemUsers" in groups and groups.get("Crew") == groups["__SystemUsers"],
            "after the copy USERGROUPS holds %r" % sorted(groups))
    harness.succeeded(await one(server, {"symbol": "Rename",
                                         "writeValue": {"old": "USERGROUPS::Crew", "new": "USERGROUPS::Shift"}}))
    groups = await read(server, "USERGROUPS")
    require("Shift" in groups and "Crew" not in groups, "after the rename USERGROUPS holds %r" % sorted(groups))

    onto = await one(server, {"symbol": "Copy",
                              "writeValue": {"old": "USERGROUPS::Shift", "new": "USERGROUPS::__SystemUsers"}})
    require(refusal(onto) == (INVALID_PARAMETER, "An item with name USERGROUPS::__SystemUsers already exists."),
            "a copy onto an existing group was answered %r" % onto)
    child = await one(server, {"symbol": "Rename",
                               "writeValue": {"old": "USERGROUPS::Shift", "new": "USERGROUPS::Shift::Inner"}})
    require(refusal(child) == (INVALID_SUBSYMBOL,
                               "Invalid rename operation. The old path is a parent symbol of the new path."),
            "a rename into itself was answered %r" % child)

    harness.succeeded(await one(server, config_write("VIRTUALDIRECTORIES", {"/vd": folder})))
    harness.succeeded(await one(server, {"symbol": "Rename", "writeValue": {
        "old": "VIRTUALDIRECTORIES::/vd/a.txt", "new": "VIRTUALDIRECTORIES::/vd/b.txt"}}))
    harness.succeeded(await one(server, {"symbol": "Copy", "writeValue": {
        "old": "VIRTUALDIRECTORIES::/vd/b.txt", "new": "VIRTUALDIRECTORIES::/vd/sub/c.txt"}}))
    on_disk = sorted(os.listdir(folder)) + sorted(os.listdir(os.path.join(folder, "sub")))
    require(on_disk == ["b.txt", "sub", "c.txt"], "the folder holds %r" % on_disk)
    with open(os.path.join(folder, "sub", "c.txt")) as file:
        require(file.read() == "alpha", "the copy does not hold the file's bytes")
    directories = await read(server, "VIRTUALDIRECTORIES")
    require(directories == {"/vd": folder}, "moving files changed VIRTUALDIRECTORIES to %r" % directories)

    harness.succeeded(await one(server, {"symbol": "Rename", "writeValue": {
        "old": "VIRTUALDIRECTORIES::/vd", "new": "VIRTUALDIRECTORIES::/files"}}))
    directories = await read(server, "VIRTUALDIRECTORIES")
    require(directories == {"/files": folder}, "the virtual directory's entry reads %r" % directories)
    require(os.path.isfile(os.path.join(folder, "b.txt")), "renaming the entry touched the files")
    listed = harness.succeeded(await one(server, {"symbol": "ListFiles", "writeValue": "/files"}))
    require(sorted(listed) == ["b.txt", "sub"], "the renamed virtual directory lists %r" % sorted(listed))


async def named_configuration(server, name, domain):
    return harness.succeeded(await one(server, {"symbol": "GetConfiguration",
                                                "writeValue": {"name": name, "domain": domain}}))


async def check_named_everywhere(server, name, filled):
    """`name` is listed and reads in every domain; the domains of NAMED_VALUES hold their value when `filled`."""
    listed = harness.succeeded(await one(server, {"symbol": "ListConfigurations"}))
    require(name in listed, "ListConfigurations answered %r" % listed)
    for domain in DOMAINS:
        read = await named_configuration(server, name, domain)
        require(isinstance(read, dict), "%s's configuration %r reads %r" % (domain, name, read))
        if filled and domain in NAMED_VALUES:
            key, value = NAMED_VALUES[domain]
            require(read.get(key) == value, "%s's configuration %r reads %r" % (domain, name, read))


async def named_in_every_domain(server):
    harness.succeeded(await one(server, {"symbol": "OrvixSrv.Config::CONFIGURATIONS", "writeValue": ["night"],
                                         "commandOptions": ["Add"]}))
    await check_named_everywhere(server, "night", False)
    # A name written as one entry, by its index, is made the same way.
    harness.succeeded(await one(server, {"symbol": "OrvixSrv.Config::CONFIGURATIONS::[1]", "writeValue": "spare"}))
    require(await read(server, "CONFIGURATIONS") == ["night", "spare"], "CONFIGURATIONS is %r" %
            await read(server, "CONFIGURATIONS"))
    await check_named_everywhere(server, "spare", False)

    # Filled through both commands, in the server's domain and in an extension's.
    harness.succeeded(await one(server, {"symbol": "SetConfiguration", "writeValue": {
        "name": "default", "domain": "OrvixSrv", "symbol": "PROJECTNAME", "data": "Night shift"}}))
    harness.succeeded(await one(server, {"symbol": "AddToConfiguration",
                                         "writeValue": {"name": "night", "path": "PROJECTNAME", "domain": "OrvixSrv"}}))
    harness.succeeded(await one(server, {"symbol": "SetConfiguration", "writeValue": {
        "name": "night", "domain": "OrvixLua", "symbol": "SCRIPT_TIMEOUT", "data": "PT45S"}}))
    await check_named_everywhere(server, "night", True)
    require(await read(server, "PROJECTNAME") == "Night shift", "PROJECTNAME reads %r" % await read(server, "PROJECTNAME"))
    lua = harness.succeeded(await one(server, {"symbol": "OrvixLua.Config::SCRIPT_TIMEOUT"}))
    require(lua == "PT30S", "writing the named configuration changed OrvixLua's own to %r" % lua)

    harness.succeeded(await one(server, {"symbol": "RenameConfiguration", "writeValue": {"old": "night", "new": "late"}}))
    require(await read(server, "CONFIGURATIONS") == ["late", "spare"], "after the rename CONFIGURATIONS is %r" %
            await read(server, "CONFIGURATIONS"))
    await check_named_everywhere(server, "late", True)
    for domain in DOMAINS:
        gone = await one(server, {"symbol": "GetConfiguration", "writeValue": {"name": "night", "domain": domain}})
        require(refusal(gone)[0] not in (None, 0), "%s still reads the old name: %r" % (domain, gone))


def run_named_in_every_domain(server):
    run_case(server, named_in_every_domain, TEXT_STORAGE)
    # What the storage keeps is there again after a restart.
    run_case(server, lambda running: check_named_everywhere(running, "late", True), TEXT_STORAGE)
    run_case(server, lambda running: check_named_everywhere(running, "spare", False), TEXT_STORAGE)


async def named_refused_by_storage(server):
    refused = await one(server, {"symbol": "OrvixSrv.Config::CONFIGURATIONS", "writeValue": ["night"],
                                 "commandOptions": ["Add"]})
    require(refusal(refused) == (NOT_IMPLEMENTED, "The configuration 'night' cannot be created in the domain "
                                 "'OrvixLua': Multiple configurations are only used in the engineering and therefore "
                                 "only supported by the OrvixTextStorage extension."),
            "adding a name on the SQLite storage was answered %r" % refused)
    listed = await read(server, "CONFIGURATIONS")
    require(listed in (None, []), "after the refusal CONFIGURATIONS is %r" % listed)
    listed = harness.succeeded(await one(server, {"symbol": "ListConfigurations"}))
    require(listed == ["default"], "ListConfigurations answered %r" % listed)


async def virtual_directory_members(server, folder):
    require(harness.http_status(server, "/index.html") == 200, "the project's page is not served")
    # A plain write adds its member; the root stays, and so do the root's pages.
    harness.succeeded(await one(server, config_write("VIRTUALDIRECTORIES", {"/m2e": folder}, replace=False)))
    directories = await read(server, "VIRTUALDIRECTORIES")
    require(directories == {"/": "project", "/m2e": folder}, "after a plain write VIRTUALDIRECTORIES is %r" %
            directories)
    served = harness.http_answer(server, "/m2e/note.txt")
    require(served == (200, b"from m2e"), "/m2e/note.txt was answered %r" % (served,))
    require(harness.http_status(server, "/index.html") == 200, "the plain write took the project's page away")

    # One member by its path: written, read, deleted; the others stay.
    harness.succeeded(await one(server, config_write("VIRTUALDIRECTORIES::/m2d", folder, replace=False)))
    read_back = harness.succeeded(await one(server, {"symbol": "OrvixSrv.Config::VIRTUALDIRECTORIES::/m2d"}))
    require(read_back == folder, "VIRTUALDIRECTORIES::/m2d reads %r" % read_back)
    require(harness.http_answer(server, "/m2d/note.txt") == (200, b"from m2e"), "/m2d is not served")
    harness.succeeded(await one(server, {"symbol": "OrvixSrv.Config::VIRTUALDIRECTORIES::/m2d",
                                         "commandOptions": ["Delete"]}))
    directories = await read(server, "VIRTUALDIRECTORIES")
    require(directories == {"/": "project", "/m2e": folder}, "after the delete VIRTUALDIRECTORIES is %r" % directories)
    require(harness.http_status(server, "/m2d/note.txt") == 404, "the deleted /m2d is still served")
    gone = await one(server, {"symbol": "OrvixSrv.Config::VIRTUALDIRECTORIES::/m2d", "commandOptions": ["Delete"]})
    require(refusal(gone)[0] == ENTRY_NOT_FOUND, "deleting /m2d again was answered %r" % gone)

    # The member checks still hold, also for a member written by its path, and a refusal changes nothing.
    for command, reason in (
            (config_write("VIRTUALDIRECTORIES", {"/x/": folder}, replace=False), "VIRTUALDIRECTORIES::/x/"),
            (config_write("VIRTUALDIRECTORIES::/x/", folder, replace=False), "VIRTUALDIRECTORIES::/x/"),
            (config_write("VIRTUALDIRECTORIES::/e", "", replace=False), "VIRTUALDIRECTORIES::/e (empty path)")):
        answered = await one(server, command)
        require(refusal(answered) == (INVALID_PATH, reason), "%r was answered %r" % (command, answered))
    directories = await read(server, "VIRTUALDIRECTORIES")
    require(directories == {"/": "project", "/m2e": folder}, "the refusals changed VIRTUALDIRECTORIES to %r" %
            directories)
    require(harness.http_status(server, "/index.html") == 200, "the project's page is no longer served")


def run_virtual_directory_members(server):
    folder = tempfile.mkdtemp(prefix="m2e-", dir=server.work)
    with open(os.path.join(folder, "note.txt"), "w") as file:
        file.write("from m2e")
    run_case(server, lambda running: virtual_directory_members(running, folder))


def run_case(server, work, options=()):
    server.start(options=options)
    harness.events_once_started(server)
    asyncio.run(work(server))
    harness.stop_cleanly(server)


def run_moves(server):
    folder = os.path.join(server.work, "vdfolder")
    os.makedirs(os.path.join(folder, "sub"))
    with open(os.path.join(folder, "a.txt"), "w") as file:
        file.write("alpha")
    run_case(server, lambda running: config_moves(running, folder))


def main():
    # The harness's entry runs the case in its fresh working directory; it knows the cases of this file too.
    # Named configurations are kept by the engineering storage on text files only.
    harness.CASES["named_configurations"] = lambda server: run_case(server, named_configurations,
                                                                    ["--storage=OrvixTextStorage"])
    harness.CASES["config_read_write"] = lambda server: run_case(server, config_read_write)
    harness.CASES["config_moves"] = run_moves
    harness.CASES["named_in_every_domain"] = run_named_in_every_domain
    harness.CASES["named_refused_by_storage"] = lambda server: run_case(server, named_refused_by_storage)
    harness.CASES["virtual_directory_members"] = run_virtual_directory_members
    return harness.main()


if __name__ == "__main__":
    sys.exit(main())
