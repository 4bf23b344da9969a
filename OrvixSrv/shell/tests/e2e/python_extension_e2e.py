#!/usr/bin/python3
"""Python extensions through the real server program: a copy of the sample extension PySample
(examples/extensions/PySample) configured in EXTENSIONS, its virtual environment made by Debian's python3 (venv)
and its requirement, the wheel of sdk/python/orvix_extension made into a package folder of the case's own
(ORVIX_PYTHON_PACKAGES), installed by pip offline (PIP_NO_INDEX), then run as a child of the server.

    python_extension_e2e.py --program PATH --project DIR --sample DIR --sdk DIR CASE

The harness (Server, set_config, ask_commands, wait_until, ...) is server_e2e.py's, the process helpers
node_extension_e2e.py's. Every case runs in a fresh temporary working directory on 127.0.0.1 with
/usr/bin first on PATH, with authentication off, and ends with a stop by SIGTERM.
"""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import node_extension_e2e as processes  # noqa: E402
import server_e2e as harness  # noqa: E402
from server_e2e import Failure, require, wait_until  # noqa: E402

DOMAIN = "PySample"
ECHO = DOMAIN + ".Echo"
TOKEN = re.compile(r"[0-9a-f]{128}")
# The wait for a new child after the old one was killed, as the extension's users are promised it.
RESTART_SECONDS = 15
# Making the environment and installing into it take a while on a busy machine.
SETUP_SECONDS = 240


class Sample:
    """A copy of the sample extension and the package folder of one case."""

    def __init__(self, server, sample, sdk):
        self.directory = os.path.join(server.work, "extensions", DOMAIN)
        shutil.copytree(sample, self.directory)
        self.packages = os.path.join(server.work, "packages")
        built = subprocess.run(["/usr/bin/python3", os.path.join(sdk, "build_wheel.py"), self.packages],
                               capture_output=True, text=True, timeout=120)
        require(built.returncode == 0, "the wheel was not made: " + built.stderr)
        # The server and every child it starts see these: pip stays offline and finds the wheel here.
        os.environ.update({"ORVIX_PYTHON_PACKAGES": self.packages, "PIP_NO_INDEX": "1",
                           "PIP_DISABLE_PIP_VERSION_CHECK": "1", "PIP_NO_CACHE_DIR": "1"})
        for variable in ("PIP_FIND_LINKS", "PIP_INDEX_URL", "PIP_EXTRA_INDEX_URL", "PIP_CONFIG_FILE",
                         "ORVIX_EXT_WS_TOKEN", "PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV"):
            os.environ.pop(variable, None)
        os.environ["PIP_CONFIG_FILE"] = os.devnull
        os.environ["PATH"] = "/usr/bin:" + os.environ.get("PATH", "")

    def path(self, *parts):
        return os.path.join(self.directory, *parts)

    def environment(self, server, *parts):
        return os.path.join(server.work, DOMAIN, "pythonenv", *parts)

    def configure(self, server):
        harness.set_config(server, 'EXTENSIONS::%s={"NAME":"%s","PATH":%s,"ENABLED":true,"STARTUPTYPE":0}'
                           % (DOMAIN, DOMAIN, json.dumps(self.directory)), "REQUIREAUTH=0")


def echo(server, value):
    return processes.echo(server, value, ECHO)


def wait_for_echo(server, seconds=SETUP_SECONDS):
    """Until the extension answers Echo."""
    processes.wait_for_echo(server, seconds, ECHO)


def python_child(server):
    found = []
    wait_until(lambda: found.extend(processes.children(server.process.pid, "python3")) or found,
               "the server has no python3 child:\n" + server.output(), harness.PATIENCE_SECONDS)
    return found[0]


def output_lines(server):
    """The texts of the container's output entries of the sample, oldest first."""
    return [entry.get("1") for entry in processes.log_entries(server, "PYTHON_EXTENSION_OUTPUT")
            if entry.get("0") == DOMAIN]


def stop_without_children(server):
    pid = server.process.pid
    code = server.stop()
    require(code == 0, "the server exited with %d after SIGTERM" % code)
    require(not processes.children(pid, "python3"), "a python3 child outlived the server")
    leftover = subprocess.run(["pgrep", "-f", server.work], capture_output=True, text=True).stdout.split()
    require(not leftover, "processes of the case are left: %s" % leftover)
    server.check_lock_released()


def md5_of(path):
    with open(path, "rb") as file:
        return hashlib.md5(file.read()).hexdigest()


def case_py_echo(server, sample, sdk):
    """Echo answers its write value; the child runs the environment's python3 on main.py with the endpoint's
    address, the log level and the domain, in <working directory>/PySample, with a 128-digit token that the
    server itself has not; requirements.md5 holds the requirements' MD5; a second start reuses the
    environment; an edited requirements file installs again and says why; SIGTERM ends the server with exit
    code 0 and no child left."""
    extension = Sample(server, sample, sdk)
    extension.configure(server)
    server.start()
    wait_for_echo(server)
    for value in ("plain text", {"list": [1, 2.5, "x"], "nested": {"flag": True}}, 0, None):
        require(harness.succeeded(echo(server, value)) == value, "Echo of %r answered otherwise" % (value,))

    child = python_child(server)
    with open("/proc/%d/cmdline" % child, "rb") as file:
        words = [word.decode() for word in file.read().split(b"\0") if word]
    interpreter = extension.environment(server, "bin", "python3")
    require(len(words) == 7 and words[0] == interpreter and words[1] == extension.path("main.py") and
            re.fullmatch(r"ws://127\.0\.0\.1:\d+", words[2]) and
            words[3:] == ["--logLevel", "warning", "--domain", DOMAIN], "the child runs %r" % words)
    require(os.path.realpath("/proc/%d/cwd" % child) == os.path.realpath(os.path.join(server.work, DOMAIN)),
            "the child runs in %s" % os.path.realpath("/proc/%d/cwd" % child))
    require(TOKEN.fullmatch(processes.environment_of(child).get("ORVIX_EXT_WS_TOKEN", "")), "the child has no token")
    require("ORVIX_EXT_WS_TOKEN" not in processes.environment_of(server.process.pid), "the server holds a token")
    with open(extension.environment(server, "requirements.md5")) as file:
        require(file.read() == md5_of(extension.path("requirements.txt")),
                "requirements.md5 does not hold the requirements' MD5")
    installing = "Installing pythonenv in '%s'" % extension.environment(server)
    lines = output_lines(server)
    require(installing in lines, "the first start did not say it installs: %r" % lines)
    # Debian's python3 is older than the one the requirements are resolved for: it is used, with a warning.
    version = subprocess.run(["/usr/bin/python3", "--version"], capture_output=True, text=True).stdout.strip()
    if tuple(int(part) for part in version.split()[1].split(".")[:2]) < (3, 14):
        warning = ("'/usr/bin/python3' is %s, but the extension requirements are resolved for python 3.14"
                   " - installing them may fail" % version)
        require(warning in lines, "the first start gave no warning %r: %r" % (warning, lines))
    stop_without_children(server)

    # A second start keeps the environment: the same interpreter file, no venv or pip run.
    installs = [line for line in lines if line and line.startswith("Installing pythonenv")]
    before = os.stat(interpreter)
    marker = extension.environment(server, "kept-marker")
    open(marker, "w").close()
    server.start()
    wait_for_echo(server)
    after = os.stat(interpreter)
    require((before.st_ino, before.st_mtime_ns) == (after.st_ino, after.st_mtime_ns) and os.path.exists(marker),
            "the second start made the environment again")
    lines = output_lines(server)
    require("Using existing pythonenv at '%s'" % extension.environment(server) in lines and
            [line for line in lines if line and line.startswith("Installing pythonenv")] == installs,
            "the second start did not reuse the environment: %r" % lines)
    stop_without_children(server)

    old = md5_of(extension.path("requirements.txt"))
    with open(extension.path("requirements.txt"), "a") as file:
        file.write("# edited\n")
    new = md5_of(extension.path("requirements.txt"))
    server.start()
    wait_for_echo(server)
    reason = installing + " because requirements.txt changed (%s != %s)" % (old, new)
    require(reason in output_lines(server), "the reinstall did not say why: %r" % output_lines(server))
    with open(extension.environment(server, "requirements.md5")) as file:
        require(file.read() == new, "requirements.md5 was not written again")
    stop_without_children(server)


def case_py_restarts(server, sample, sdk):
    """After SIGKILL to the child a new one answers within 15 s, and the server still ends with exit code 0 and
    no child after SIGTERM."""
    extension = Sample(server, sample, sdk)
    extension.configure(server)
    server.start()
    wait_for_echo(server)
    child = python_child(server)
    os.kill(child, signal.SIGKILL)
    began = time.monotonic()
    wait_until(lambda: processes.children(server.process.pid, "python3") not in ([], [child]),
               "no new child was started:\n" + server.output(), RESTART_SECONDS)
    wait_for_echo(server, RESTART_SECONDS)
    require(time.monotonic() - began <= RESTART_SECONDS, "the new child answered after more than 15 s")
    require(python_child(server) != child, "the killed child is still listed")
    stop_without_children(server)


CASES = {"py_echo": case_py_echo, "py_restarts": case_py_restarts}


def main():
    arguments = harness.case_arguments(CASES, "--sample", "--sdk")
    probe = subprocess.run(["/usr/bin/python3", "-c", "import venv, ensurepip"], capture_output=True)
    require(probe.returncode == 0, "python3-venv is not installed")
    return processes.run_case(CASES, arguments)


if __name__ == "__main__":
    sys.exit(main())
