#!/usr/bin/python3
"""The server commands on texts, events, diagnostics and the server process, against the real program from the
outside (the harness of server_e2e.py: a fresh working directory, 127.0.0.1, a free port, no login needed).

    server_commands_e2e.py --program PATH --project DIR CASE
"""

import asyncio
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e as e2e  # noqa: E402
from server_e2e import Failure, require  # noqa: E402

INVALID_PARAMETER = 269
INVALID_TYPE = 270
# How long the process may take to end after a stop command answered.
EXIT_SECONDS = 30
PID_FILE = "OrvixSrv.lock.pid"
DIAGNOSTICS_MEMBERS = ("ACCEPTEDSOCKETS", "ACTIVESESSIONS", "ACTIVESOCKETS", "ARCHITECTURE", "DISCOVERY_RUNNING",
                       "DOTNETCLASSICVERSIONS", "DOTNETCOREVERSIONS", "DOTNETVERSIONS", "MEMORYUSAGE",
                       "REMOTESERVERS", "SERVERTIME", "TRAFFICIN", "TRAFFICOUT", "UPTIME")


def code_of(command):
    return (command.get("error") or {}).get("code", 0)


def call(server, symbol, *write):
    """The answered command of one request with the symbol and, when given, its write value."""
    command = {"symbol": symbol}
    if write:
        command["writeValue"] = write[0]
    return e2e.ask(server, {"requestType": "ReadWrite", "commands": [command]})


def case_texts_events_diagnostics(server):
    """Texts are localized or fall back to their name, a locale is taken, events and alarms that are not
    one are refused, and the diagnostics snapshot reports this platform with whole seconds."""
    server.start()
    e2e.events_once_started(server)

    localized = call(server, "LocalizeText", {"name": "START_SRV", "domain": "OrvixSrv", "params": {"0": "E2E"}})
    require(e2e.succeeded(localized) == "The server E2E has started.", "a server text read %r" % localized)
    unknown = call(server, "LocalizeText", {"name": "E2E_NO_SUCH_TEXT", "domain": "OrvixSrv"})
    require(e2e.succeeded(unknown) == "E2E_NO_SUCH_TEXT", "an unknown text read %r" % unknown)
    no_domain = call(server, "LocalizeText", {"name": "START_SRV"})
    require(code_of(no_domain) == INVALID_TYPE, "a text without its domain was answered %r" % no_domain)

    locale = call(server, "SetLocale", "de-DE")
    require(code_of(locale) == 0, "SetLocale was answered %r" % locale)

    for symbol in ("CreateEvent", "ConfirmAlarm"):
        refused = call(server, symbol, 5)
        require(code_of(refused) == INVALID_PARAMETER, "%s with a number was answered %r" % (symbol, refused))

    snapshot = e2e.succeeded(call(server, "Diagnostics")) or {}
    require(sorted(snapshot) == sorted(DIAGNOSTICS_MEMBERS), "Diagnostics answered the members %s" % sorted(snapshot))
    require(snapshot["ARCHITECTURE"] == "linux-x64", "the architecture reads %r" % snapshot["ARCHITECTURE"])
    for name in ("DOTNETVERSIONS", "DOTNETCLASSICVERSIONS", "DOTNETCOREVERSIONS"):
        require(snapshot[name] == [], "%s reads %r" % (name, snapshot[name]))
    require(snapshot["REMOTESERVERS"] == {}, "REMOTESERVERS reads %r" % snapshot["REMOTESERVERS"])
    require(e2e.date_time_seconds(snapshot["SERVERTIME"]) is not None and "." not in snapshot["SERVERTIME"],
            "SERVERTIME reads %r" % snapshot["SERVERTIME"])
    require(isinstance(snapshot["UPTIME"], str) and "." not in snapshot["UPTIME"],
            "UPTIME reads %r" % snapshot["UPTIME"])
    require(snapshot["MEMORYUSAGE"] > 0, "MEMORYUSAGE reads %r" % snapshot["MEMORYUSAGE"])
    e2e.stop_cleanly(server)


def ended_within(process, seconds):
    try:
        return process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        raise Failure("the server did not end within %d s of the command" % seconds)


def case_shutdown(server):
    """Shutdown is answered, and the process ends with exit code 0 and leaves its lock behind it."""
    server.start()
    e2e.events_once_started(server)
    answer = call(server, "Shutdown")
    require(code_of(answer) == 0, "Shutdown was answered %r" % answer)
    code = ended_within(server.process, EXIT_SECONDS)
    require(code == 0, "the server exited with %d after Shutdown" % code)
    server.check_lock_released()


def recorded_pid(server):
    try:
        with open(os.path.join(server.work, PID_FILE)) as file:
            return int(file.read().strip() or 0)
    except (OSError, ValueError):
        return 0


def is_running(pid):
    """Whether the process exists and has not ended (one that ended but was not reaped yet counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as file:
            return file.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def end_stray_successor(server, old_pid):
    """After a failed case: the successor that the Restart may have started, found by the lock it takes once its
    predecessor has gone, is ended by that process id."""
    try:
        server.process.wait(timeout=EXIT_SECONDS)
    except subprocess.TimeoutExpired:
        return
    deadline = time.monotonic() + e2e.START_SECONDS
    while time.monotonic() < deadline:
        pid = recorded_pid(server)
        if pid not in (0, old_pid) and is_running(pid):
            os.kill(pid, signal.SIGKILL)
            return
        time.sleep(0.2)


def case_restart(server):
    """Restart is answered; the process ends, and a new server, started with the same command line, takes the
    lock and serves the same port until it is stopped by the process id that its lock names."""
    server.start()
    e2e.events_once_started(server)
    old_pid = server.process.pid
    stopped = False
    try:
        answer = call(server, "Restart")
        require(code_of(answer) == 0, "Restart was answered %r" % answer)
        ended_within(server.process, EXIT_SECONDS)
        e2e.wait_until(lambda: recorded_pid(server) not in (0, old_pid),
                       "no new server took the lock:\n" + server.output(), e2e.START_SECONDS)
        successor = recorded_pid(server)
        require(is_running(successor), "the server %d that took the lock is not running" % successor)

        def serves():
            try:
                return e2e.succeeded(call(server, "Diagnostics")).get("ARCHITECTURE") == "linux-x64"
            except (OSError, asyncio.TimeoutError, Failure):
                return False

        e2e.wait_until(serves, "the new server does not serve port %d:\n%s" % (server.port, server.output()),
                       e2e.START_SECONDS)
        os.kill(successor, signal.SIGTERM)
        e2e.wait_until(lambda: not is_running(successor), "the new server did not stop after SIGTERM",
                       e2e.STOP_SECONDS)
        stopped = True
        e2e.wait_until(lambda: not any(os.path.exists(os.path.join(server.work, name)) for name in e2e.LOCK_FILES),
                       "the new server left its lock behind", e2e.PATIENCE_SECONDS)
    finally:
        if not stopped:
            end_stray_successor(server, old_pid)
    server.out.close()
    server.err.close()


CASES = {
    "texts_events_diagnostics": case_texts_events_diagnostics,
    "shutdown": case_shutdown,
    "restart": case_restart,
}


def main():
    # The harness's entry runs the case in its fresh working directory; it knows the cases of this file too.
    e2e.CASES.update(CASES)
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
