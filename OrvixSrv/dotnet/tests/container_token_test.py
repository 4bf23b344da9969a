#!/usr/bin/python3
"""The stand-in container from outside, with python3-websockets on 127.0.0.1: a client without the token or
with a wrong one is refused with 403; the client with the token gets the container's two calls.

    container_token_test.py PROGRAM
"""

import asyncio
import glob
import json
import os
import subprocess
import sys
import tempfile
import time

PATIENCE = 30
TOKEN = "0123456789abcdef0123456789abcdef"


class Failure(Exception):
    pass


def require(condition, text):
    if not condition:
        raise Failure(text)


def address_of(directory, process):
    """The address of the "[EC]" record of the container's output file."""
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        require(process.poll() is None, "the container ended with %s" % process.returncode)
        for path in glob.glob(os.path.join(directory, "OrvixExtensionContainer.Core.%d.Sample.dat" % process.pid)):
            with open(path, "rb") as stream:
                text = stream.read().decode("utf-8")
            start = text.find("[EC] ")
            end = text.find(" [EC]\r\n")
            if start >= 0 and end > start:
                return text[start + 5:end]
        time.sleep(0.05)
    raise Failure("no address line within %d s" % PATIENCE)


async def refused(url):
    import websockets

    try:
        async with websockets.connect(url, open_timeout=PATIENCE):
            return None
    except websockets.InvalidStatusCode as error:
        return error.status_code


async def exchange(url):
    import websockets

    async with websockets.connect(url, open_timeout=PATIENCE) as client:
        first = json.loads(await asyncio.wait_for(client.recv(), PATIENCE))
        second = json.loads(await asyncio.wait_for(client.recv(), PATIENCE))
        await client.send(json.dumps({"id": 4, "command": {"type": "IOrvixSrvExt", "method": "init"}}))
        answer = json.loads(await asyncio.wait_for(client.recv(), PATIENCE))
        return first, second, answer


def main():
    program = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as directory:
        with open(os.path.join(directory, "Sample.dll"), "w") as stream:
            stream.write("assembly")
        environment = {"ORVIX_EXT_WS_TOKEN": TOKEN, "PATH": "/usr/bin:/bin"}
        process = subprocess.Popen([program, "--redirect", "--assembly-path=" + os.path.join(directory, "Sample.dll"),
                                    "--process-title=Sample", "--parent-process-id=%d" % os.getpid()],
                                   cwd=directory, env=environment)
        try:
            url = address_of(directory, process)
            require(url.startswith("ws://127.0.0.1:"), "the address is %r" % url)
            for wrong in (url, url + "?token=wrong", url + "?token=" + TOKEN + "x"):
                status = asyncio.run(refused(wrong))
                require(status == 403, "%s was answered with %r" % (wrong, status))
            first, second, answer = asyncio.run(exchange(url + "?token=" + TOKEN))
            require(first["command"]["method"] == "set_assembly_info", "first message %r" % first)
            require(second["command"]["method"] == "set_debugger_status", "second message %r" % second)
            require(answer["id"] == 4 and answer["command"]["returnValue"] == {"type": "ErrorValue", "value": 0},
                    "init answered with %r" % answer)
            # With its one client gone, the container ends.
            process.wait(timeout=PATIENCE)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as failure:
        print("FAILED:", failure)
        sys.exit(1)
