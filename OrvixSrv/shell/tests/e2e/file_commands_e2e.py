#!/usr/bin/python3
"""The file commands of the real server program, one case per run, each in a fresh working directory on
127.0.0.1 with a virtual directory on a scratch folder inside it (harness: server_e2e.py).

    file_commands_e2e.py --program PATH --project DIR CASE

file_access: the checks of VIRTUALDIRECTORIES and FILESREGEX changes, GetFileInformation and ListFiles.
file_changes: Delete (by pattern, of a virtual directory, in an extension's directory) and Upload's refusals.
"""

import asyncio
import base64
import hashlib
import os
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_e2e as harness  # noqa: E402

require = harness.require
INVALID_PARAMETER = 269
TYPE_MISMATCH = 1537
CHECKSUM_MATCH = 4611
UNEXPECTED = 258
INVALID_PATH = 279
ENTRY_NOT_FOUND = 292
BLACKLISTED = 294
INSUFFICIENT_ACCESS = 4101
INVALID_DOMAIN = 2050
INVALID_CHECKSUM = 4609
VIRTUAL_DIRECTORY = "/vd"
ROOT_ENTRY = {"/": {"link": "/", "fileFlags": ["VirtualDirectory"]}}


def make_folder(work):
    """The virtual directory's folder: a 2500-byte file, a read-only one, images, and a link out of it."""
    folder = os.path.join(work, "vdfolder")
    for sub in ("Images/sub", "outside"):
        os.makedirs(os.path.join(folder if sub != "outside" else work, sub), exist_ok=True)
    files = {"big.bin": b"x" * 2500, "ro.txt": b"read only", "abc.txt": b"abc", "Images/a.png": b"a",
             "Images/b.png": b"b", "Images/IMG.PNG": b"c", "Images/sub/c.png": b"d"}
    for name, content in files.items():
        with open(os.path.join(folder, name), "wb") as file:
            file.write(content)
    os.chmod(os.path.join(folder, "ro.txt"), stat.S_IRUSR | stat.S_IRGRP)
    with open(os.path.join(work, "outside", "secret"), "w") as file:
        file.write("secret")
    os.symlink(os.path.join(work, "outside", "secret"), os.path.join(folder, "leak"))
    return folder


def config_write(key, value, replace=True):
    command = {"symbol": "OrvixSrv.Config::" + key, "writeValue": value}
    if replace:
        command["commandOptions"] = ["Replace"]
    return command


def refusal(command):
    error = command.get("error") or {}
    return error.get("code"), error.get("reason") or ""


async def one(server, command):
    (answered,) = await harness.exchange(server, [command])
    return answered


async def expect_refusals(server, cases):
    """Each (command, code, reason) answered with that code and exactly that reason."""
    for command, code, reason in cases:
        answered = await one(server, command)
        require(refusal(answered) == (code, reason), "%r was answered %r" % (command, answered.get("error")))


async def set_virtual_directory(server, folder):
    harness.succeeded(await one(server, config_write("VIRTUALDIRECTORIES", {VIRTUAL_DIRECTORY: folder})))


async def file_access(server, folder):
    await set_virtual_directory(server, folder)
    await expect_refusals(server, [
        (config_write("VIRTUALDIRECTORIES", {"/x/": folder}), INVALID_PATH, "VIRTUALDIRECTORIES::/x/"),
        (config_write("VIRTUALDIRECTORIES", {"/e": ""}), INVALID_PATH, "VIRTUALDIRECTORIES::/e (empty path)"),
        # The key's schema refuses what is no map before its own check sees it.
        (config_write("VIRTUALDIRECTORIES", "vdfolder"), TYPE_MISMATCH,
         "Schema error at 'VIRTUALDIRECTORIES': TYPE_MISMATCH (Expected map, got string)"),
        (config_write("FILESREGEX", [{"REGEX": "(a+)+$", "ACCESS": 1}]), INVALID_PARAMETER,
         "The regular expression '(a+)+$' is not safe for the following reason: nested quantifiers"),
    ])
    # The refused writes left the virtual directory as it was.
    directories = harness.succeeded(await one(server, {"symbol": "OrvixSrv.Config::VIRTUALDIRECTORIES"}))
    require(directories == {VIRTUAL_DIRECTORY: folder}, "VIRTUALDIRECTORIES reads %r" % directories)

    big = harness.succeeded(await one(server, {"symbol": "GetFileInformation", "writeValue": "/vd/big.bin"}))
    require(big.get("fileSize") == 2.5 and big.get("access") == 3 and "fileFlags" not in big and
            harness.date_time_seconds(big.get("modificationTime")) is not None, "big.bin: %r" % big)
    read_only = harness.succeeded(await one(server, {"symbol": "GetFileInformation", "writeValue": "vd/ro.txt"}))
    require(read_only.get("fileFlags") == ["ReadOnly"], "ro.txt: %r" % read_only)
    for path in ("/vd/Images", "/vd/leak", "/vd/../outside/secret", "/vd/none"):
        answered = await one(server, {"symbol": "GetFileInformation", "writeValue": path})
        require(refusal(answered)[0] == ENTRY_NOT_FOUND, "%s was answered %r" % (path, answered))

    root = harness.succeeded(await one(server, {"symbol": "ListFiles", "writeValue": None}))
    require(root == ROOT_ENTRY, "ListFiles of null: %r" % root)
    top = harness.succeeded(await one(server, {"symbol": "ListFiles", "writeValue": "/"}))
    require(top.get("vd") == {"link": VIRTUAL_DIRECTORY, "fileFlags": ["VirtualDirectory"]}, "ListFiles /: %r" % top)

    listed = harness.succeeded(await one(server, {"symbol": "ListFiles",
                                                  "writeValue": {"path": "/vd", "hashes": True}}))
    require(sorted(listed) == ["Images", "abc.txt", "big.bin", "ro.txt"], "ListFiles /vd: %r" % sorted(listed))
    require(listed["big.bin"].get("fileSize") == 2.5 and listed["big.bin"].get("fileFlags") == [], "%r" % listed)
    require(listed["Images"].get("fileFlags") == ["Directory"] and "fileSize" not in listed["Images"] and
            "hash" not in listed["Images"], "Images: %r" % listed["Images"])
    require(listed["ro.txt"].get("fileFlags") == ["ReadOnly"], "ro.txt: %r" % listed["ro.txt"])
    for name in ("abc.txt", "big.bin", "ro.txt"):
        with open(os.path.join(folder, name), "rb") as file:
            digest = hashlib.md5(file.read()).hexdigest()
        require(listed[name].get("hash") == digest, "%s hashes %r, not %s" % (name, listed[name].get("hash"), digest))

    tree = harness.succeeded(await one(server, {"symbol": "ListFiles",
                                                "writeValue": {"path": "/vd/Images", "recursive": True}}))
    require(sorted(tree) == ["/vd/Images/IMG.PNG", "/vd/Images/a.png", "/vd/Images/b.png", "/vd/Images/sub",
                             "/vd/Images/sub/c.png"], "the recursive listing: %r" % sorted(tree))


async def file_changes(server, folder):
    await set_virtual_directory(server, folder)
    harness.succeeded(await one(server, {"symbol": "Delete", "writeValue": {"fileName": "/vd/Images/*.png"}}))
    left = sorted(os.listdir(os.path.join(folder, "Images")))
    require(left == ["IMG.PNG", "sub"], "after the pattern the folder holds %r" % left)
    require(os.path.exists(os.path.join(folder, "Images", "sub", "c.png")), "the pattern reached into sub")

    enabled = "OrvixSrv.Config::EXTENSIONS::OrvixLua::ENABLED"
    await expect_refusals(server, [
        ({"symbol": "Delete", "writeValue": {"fileName": "/vd"}}, INVALID_PARAMETER,
         "Virtual directories could not be deleted"),
        ({"symbol": "Delete", "writeValue": {"fileName": "x", "domain": "OrvixSrv"}}, UNEXPECTED, ""),
        ({"symbol": "Delete", "writeValue": {"fileName": "//etc/hosts", "domain": "OrvixLua"}}, INVALID_PATH,
         "Cannot delete absolute paths"),
        ({"symbol": "Delete", "writeValue": {"fileName": "OrvixSrv.Config.json", "domain": "OrvixLua"}},
         BLACKLISTED, ""),
        ({"symbol": "Delete", "writeValue": {"fileName": "x", "domain": "OrvixLua"}}, INVALID_DOMAIN,
         "OrvixLua is required and cannot be unloaded."),
        ({"symbol": "Upload", "writeValue": "vd/a.txt"}, INVALID_PARAMETER, ""),
        ({"symbol": "Upload", "writeValue": {"fileName": "//x"}}, INVALID_PATH, "Cannot upload to absolute paths"),
        ({"symbol": "Upload", "writeValue": {"fileName": "x", "domain": "OrvixSrv"}}, UNEXPECTED, ""),
        ({"symbol": "Upload", "writeValue": {"fileName": "vd/a.txt", "checkSum": "0" * 31}}, INVALID_CHECKSUM,
         "/vd/a.txt"),
        ({"symbol": "Upload", "writeValue": {"fileName": "vd", "data": base64.b64encode(b"data").decode()}},
         INVALID_PARAMETER, "fileName missing - Cannot write data directly to virtual directories"),
        ({"symbol": "Upload", "writeValue": {"fileName": "OrvixSrv.Config.json", "domain": "OrvixLua"}},
         BLACKLISTED, "OrvixSrv.Config.json"),
    ])
    # Every check passed: the file is written.
    harness.succeeded(await one(server, {"symbol": "Upload", "writeValue": {
        "fileName": "vd/new/a.txt", "data": base64.b64encode(b"a").decode()}}))
    with open(os.path.join(folder, "new", "a.txt"), "rb") as written:
        require(written.read() == b"a", "the uploaded file holds something else")
    # In parts, the last with the MD5 of them all; a wrong one leaves no file.
    parts = [b"first part|", b"second part|", b"last part"]
    for kind, part in zip((1, 2, 3), parts):
        value = {"fileName": "vd/new/parts.bin", "data": base64.b64encode(part).decode(), "chunkType": kind}
        if kind == 3:
            value["checkSum"] = hashlib.md5(b"".join(parts)).hexdigest()
        harness.succeeded(await one(server, {"symbol": "Upload", "writeValue": value}))
    with open(os.path.join(folder, "new", "parts.bin"), "rb") as written:
        require(written.read() == b"".join(parts), "the upload in parts was not written in order")
    wrong = dict(fileName="vd/new/wrong.bin", data=base64.b64encode(b"x").decode(), chunkType=0,
                 checkSum="00112233445566778899aabbccddeeff")
    answered = await one(server, {"symbol": "Upload", "writeValue": wrong})
    require(refusal(answered)[0] == CHECKSUM_MATCH, "a wrong checksum was answered %r" % answered.get("error"))
    require(not os.path.exists(os.path.join(folder, "new", "wrong.bin")), "a file with a wrong checksum was written")
    # Neither refusal in the extension's directory disabled the extension.
    require(harness.succeeded(await one(server, {"symbol": enabled})) is True, "OrvixLua was disabled")

    harness.succeeded(await one(server, {"symbol": "Upload",
                                         "writeValue": {"fileName": "/vd/made/here", "isDirectory": True}}))
    require(os.path.isdir(os.path.join(folder, "made", "here")), "the upload made no directory")


def run_case(server, work):
    folder = make_folder(server.work)
    server.start()
    harness.events_once_started(server)
    asyncio.run(work(server, folder))
    harness.stop_cleanly(server)


def main():
    # The harness's entry runs the case in its fresh working directory; it knows the cases of this file too.
    harness.CASES["file_access"] = lambda server: run_case(server, file_access)
    harness.CASES["file_changes"] = lambda server: run_case(server, file_changes)
    return harness.main()


if __name__ == "__main__":
    sys.exit(main())
