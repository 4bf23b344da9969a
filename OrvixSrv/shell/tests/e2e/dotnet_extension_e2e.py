#!/usr/bin/python3
"""A .NET extension through the real server program: a copy of the sample extension DotNetSample
(examples/extensions/DotNetSample, its assembly made by make_test_assembly) configured in EXTENSIONS, run in the
stand-in container OrvixExtensionContainer.Core that the build puts beside the program.

    dotnet_extension_e2e.py --program PATH --project DIR --sample DIR CASE

The harness (Server, set_config, ask_commands, wait_until, ...) is server_e2e.py's, the Echo and process
helpers node_extension_e2e.py's. The case runs in a fresh temporary working directory on 127.0.0.1 with
authentication off and ends with a stop by SIGTERM.
"""

import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import node_extension_e2e as processes  # noqa: E402
import server_e2e as harness  # noqa: E402
from server_e2e import Failure, require, wait_until  # noqa: E402

DOMAIN = "DotNetSample"
ECHO = DOMAIN + ".Echo"
CONTAINER = "OrvixExtensionContainer.Core"
TOKEN = re.compile(r"[0-9a-f]{128}")


def containers(pid):
    """The container processes whose parent is `pid` (their names are longer than the kernel keeps)."""
    found = []
    for entry in processes.children(pid, CONTAINER[:15]):
        try:
            if os.path.basename(os.readlink("/proc/%d/exe" % entry)) == CONTAINER:
                found.append(entry)
        except OSError:
            continue
    return found


def case_dotnet_echo(server, sample, _sdk):
    """Echo answers its write value through the container; the container runs beside the program with the
    assembly, the process title and the server's id, holds a 128-digit token that the server itself has not,
    and writes its output file into the working directory; SIGTERM ends the server with exit code 0 and no
    container left."""
    directory = os.path.join(server.work, "extensions", DOMAIN)
    shutil.copytree(sample, directory)
    os.environ.pop("ORVIX_EXT_WS_TOKEN", None)
    harness.set_config(server, 'EXTENSIONS::%s={"NAME":"%s","PATH":%s,"ENABLED":true,"STARTUPTYPE":0}'
                       % (DOMAIN, DOMAIN, json.dumps(directory)), "REQUIREAUTH=0")
    server.start()
    processes.wait_for_echo(server, harness.PATIENCE_SECONDS, ECHO)
    for value in ("plain text", {"list": [1, 2.5, "x"], "nested": {"flag": True}}, 0):
        answered = harness.succeeded(processes.echo(server, value, ECHO))
        require(answered == value, "Echo of %r answered %r" % (value, answered))

    pid = server.process.pid
    found = containers(pid)
    require(len(found) == 1, "the server runs %d containers" % len(found))
    child = found[0]
    with open("/proc/%d/cmdline" % child, "rb") as file:
        words = [word.decode() for word in file.read().split(b"\0") if word]
    program = os.path.join(os.path.dirname(os.path.realpath(server.program)), CONTAINER)
    expected = [program, "--redirect", "--assembly-path=" + os.path.join(directory, DOMAIN + ".dll"),
                "--process-title=OrvixSrv (PID %d): %s" % (pid, DOMAIN), "--parent-process-id=%d" % pid]
    require(words == expected, "the container runs %r, not %r" % (words, expected))
    require(TOKEN.fullmatch(processes.environment_of(child).get("ORVIX_EXT_WS_TOKEN", "")),
            "the container has no token")
    require("ORVIX_EXT_WS_TOKEN" not in processes.environment_of(pid), "the server holds a token")
    output = os.path.join(server.work, "%s.%d.%s.dat" % (CONTAINER, child, DOMAIN))
    require(os.path.isfile(output), "no output file %s" % output)

    code = server.stop()
    require(code == 0, "the server exited with %d after SIGTERM" % code)
    wait_until(lambda: not os.path.exists("/proc/%d" % child) or open("/proc/%d/stat" % child).read().split(")")[1]
               .split()[0] == "Z", "the container outlived the server", harness.PATIENCE_SECONDS)
    server.check_lock_released()


CASES = {"dotnet_echo": case_dotnet_echo}


def main():
    arguments = harness.case_arguments(CASES, "--sample")
    # The sample needs no SDK folder of its own.
    arguments.sdk = None
    return processes.run_case(CASES, arguments)


if __name__ == "__main__":
    sys.exit(main())
