#!/usr/bin/python3
"""The server commands on texts, events, alarms, diagnostics and the server process, and the run command
scripts/run.sh, against the real program from the outside (the harness of server_e2e.py: a fresh working
directory, 127.0.0.1, a free port, no login needed).

    server_commands_e2e.py --program PATH --project DIR CASE
"""

import asyncio
import datetime
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e as e2e  # noqa: E402
from server_e2e import Failure, require  # noqa: E402

INVALID_PARAMETER = 269
INVALID_TYPE = 270
INVALID_SUBSYMBOL = 512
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


ALARM_EVENT = "E2E_LINE_ALARM"
# An alarm as a script raises it: no times, the server stamps them (CreateEvent 2.0).
RAISED = {"name": ALARM_EVENT, "domain": "Line", "payloadType": 1,
          "payload": {"name": "OVERHEAT", "domain": "Line", "id": 7, "severity": 3, "confirmationState": 2,
                      "params": {"0": "hot"}}}
NO_PROVIDER = ("The domain 'Line' has no alarm provider to confirm the alarm: its raiser confirms it by sending it "
               "again with CreateEvent, confirmationState 3 and timeConfirmed.")
PAYLOAD_TYPE_REFUSAL = 'payloadType must be a number, 0 for a message or 1 for an alarm, not "Alarm"'
# A version 1.0 event keeps the times its sender gave.
GIVEN_TIME = "2024-05-01T10:00:00Z"


def utc_now_text():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def create_event(server, version, event):
    return e2e.ask(server, {"requestType": "ReadWrite", "commands": [
        {"symbol": "CreateEvent", "version": version, "writeValue": event, "commandOptions": ["SendErrorMessage"]}]})


def listed_events(server, name):
    return e2e.ask(server, {"requestType": "ReadWrite", "commands": [
        {"symbol": "OrvixSqliteLogger.ListEvents", "filter": 'name == "%s"' % name}]}).get("readValue") or []


def listed_once(server, name, condition, text):
    """The one entry of the event list of that name, once it satisfies the condition."""
    found = []

    def holds():
        found[:] = listed_events(server, name)
        return len(found) == 1 and condition(found[0])

    e2e.wait_until(holds, "%s: the event list holds %r" % (text, found), e2e.PATIENCE_SECONDS)
    return found[0]


def case_client_alarms(server):
    """A script raises an alarm with CreateEvent 2.0 and the server stamps its times; a payloadType that is no
    number is refused by name; ConfirmAlarm answers that the alarm's domain has no provider; the script
    confirms its alarm by sending it again confirmed, and the event list shows that one alarm confirmed with
    its first times; a version 1.0 event keeps the times its sender gave."""
    server.start()
    e2e.events_once_started(server)

    before = time.time()
    raised = create_event(server, 2.0, RAISED)
    require(code_of(raised) == 0, "CreateEvent 2.0 was answered %r" % raised)
    listed = listed_once(server, ALARM_EVENT, lambda event: True, "the raised alarm")
    payload = listed.get("payload") or {}
    received = e2e.date_time_seconds(listed.get("timeReceived"))
    require(received is not None and before - 1 <= received <= time.time() + 1,
            "the alarm was received at %r, not when it was raised" % listed.get("timeReceived"))
    require(payload.get("timeRaised") == listed.get("timeReceived"),
            "the alarm's time raised %r is not its time received" % payload.get("timeRaised"))
    require(listed.get("payloadType") == 1 and payload.get("confirmationState") == 2 and
            payload.get("params") == {"0": "hot"}, "the alarm is listed as %r" % listed)

    as_text = create_event(server, 2.0, dict(RAISED, name="E2E_TEXT_TYPE", payloadType="Alarm"))
    require(code_of(as_text) == INVALID_PARAMETER and as_text["error"].get("reason") == PAYLOAD_TYPE_REFUSAL,
            "a payloadType text was answered %r" % as_text)

    confirm = e2e.ask(server, {"requestType": "ReadWrite", "commands": [
        {"symbol": "ConfirmAlarm", "writeValue": payload, "commandOptions": ["SendErrorMessage"]}]})
    require(code_of(confirm) == INVALID_PARAMETER and confirm["error"].get("reason") == NO_PROVIDER,
            "ConfirmAlarm of a client's alarm was answered %r" % confirm)

    confirmed_at = utc_now_text()
    again = create_event(server, 2.0, dict(RAISED, payload=dict(payload, confirmationState=3,
                                                                   timeConfirmed=confirmed_at)))
    require(code_of(again) == 0, "the alarm sent again confirmed was answered %r" % again)
    confirmed = listed_once(server, ALARM_EVENT, lambda event: event["payload"].get("confirmationState") == 3,
                            "the alarm sent again confirmed")
    stored_confirmation = e2e.date_time_seconds(confirmed["payload"].get("timeConfirmed"))
    require(stored_confirmation is not None and abs(stored_confirmation - e2e.date_time_seconds(confirmed_at)) < 1e-3,
            "the alarm confirmed at %s is listed as %r" % (confirmed_at, confirmed))
    for member in ("timeRaised", "params", "id"):
        require(confirmed["payload"].get(member) == payload.get(member),
                "confirming changed the alarm's %s: %r, then %r" % (member, payload, confirmed["payload"]))
    require(confirmed.get("timeReceived") == listed.get("timeReceived"),
            "confirming changed the time received: %r" % confirmed)

    given = dict(RAISED, name="E2E_GIVEN_TIMES", timeReceived=GIVEN_TIME,
                 payload=dict(RAISED["payload"], id=8, timeRaised=GIVEN_TIME))
    kept = create_event(server, 1.0, given)
    require(code_of(kept) == 0, "CreateEvent 1.0 was answered %r" % kept)
    old = listed_once(server, "E2E_GIVEN_TIMES", lambda event: True, "the version 1.0 event")
    require(e2e.date_time_seconds(old.get("timeReceived")) == e2e.date_time_seconds(GIVEN_TIME) and
            e2e.date_time_seconds(old["payload"].get("timeRaised")) == e2e.date_time_seconds(GIVEN_TIME),
            "the version 1.0 event lost its times: %r" % old)
    # The refused text payloadType left nothing behind, neither as an alarm nor as a message of 1970.
    require(listed_events(server, "E2E_TEXT_TYPE") == [], "the refused event was stored")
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


REPOSITORY = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", ".."))
RUN_SCRIPT = os.path.join(REPOSITORY, "scripts", "run.sh")
# The port run.sh gives a first run when it is free.
RUN_PORT = 2010
ROUTER = "127.0.0.1:1"


def port_is_free(port):
    with socket.socket() as probe:
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


class RunScript:
    """scripts/run.sh on one data directory, with a stand-in cmake on PATH so that it builds nothing and runs
    the program of the test's own build tree. run.sh ends in exec, so its process is the server's."""

    def __init__(self, server, name):
        self.server = server
        self.data = os.path.join(server.work, name)
        tools = os.path.join(server.work, "tools")
        os.makedirs(tools, exist_ok=True)
        with open(os.path.join(tools, "cmake"), "w") as stand_in:
            stand_in.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(tools, "cmake"), 0o755)
        self.environment = dict(os.environ, PATH=tools + os.pathsep + os.environ.get("PATH", ""),
                                ORVIX_RUN_BUILD_DIR=os.path.dirname(os.path.dirname(server.program)))
        self.environment.pop("ZTPYX_ROUTER", None)

    def start(self, **environment):
        """Runs run.sh and waits until the server listens on the port of the address it printed."""
        server = self.server
        server.out = open(os.path.join(server.work, "server.out"), "w")
        server.err = open(os.path.join(server.work, "server.err"), "w")
        server.process = subprocess.Popen(["bash", RUN_SCRIPT, self.data], cwd=server.work,
                                          env=dict(self.environment, **environment), stdout=server.out,
                                          stderr=server.err)

        def printed_port():
            require(server.process.poll() is None, "run.sh ended with %s:\n%s" % (server.process.returncode,
                                                                                server.output()))
            for line in server.console():
                if line.startswith("http://127.0.0.1:") and line.endswith("/"):
                    server.port = int(line[len("http://127.0.0.1:"):-1])
                    return True
            return False

        e2e.wait_until(printed_port, "run.sh printed no address:\n" + server.output())
        self.wait_for_listener(server.port)
        return server.port

    def wait_for_listener(self, port):
        server = self.server
        e2e.wait_until(lambda: e2e.listener_inodes(port) & e2e.socket_inodes(server.process.pid),
                       "the server does not listen on %d:\n%s" % (port, server.output()))

    def process_text(self, name):
        with open("/proc/%d/%s" % (self.server.process.pid, name), "rb") as file:
            return file.read().split(b"\0")

    def stop(self):
        e2e.stop_cleanly(self.server)
        for name in e2e.LOCK_FILES:
            require(not os.path.exists(os.path.join(self.data, name)), name + " is left behind")


def case_run_script(server):
    """scripts/run.sh run twice on one data directory: the first run takes a port (another than 2010 while
    that is taken) and gives it as --endpoint, the second gives none, keeps the port and serves the endpoint
    added in between; a ZTPYX_ROUTER given once is kept; on a fresh directory with 2010 free the port is 2010."""
    run = RunScript(server, "data")
    holder = None
    if port_is_free(RUN_PORT):
        holder = socket.socket()
        holder.bind(("127.0.0.1", RUN_PORT))
        holder.listen()
    try:
        port = run.start(ZTPYX_ROUTER=ROUTER)
    finally:
        if holder is not None:
            holder.close()
    require(port != RUN_PORT, "the first run took the port %d that another listener held" % RUN_PORT)
    require(("--endpoint=http://127.0.0.1:%d" % port).encode() in run.process_text("cmdline"),
            "the first run did not give its endpoint: %r" % run.process_text("cmdline"))

    added = e2e.free_port()
    answer = e2e.ask(server, {"requestType": "ReadWrite", "commands": [
        {"symbol": "OrvixSrv.Config::ENDPOINTS", "writeValue": ["http://127.0.0.1:%d" % added],
         "commandOptions": ["Add", "SendErrorMessage"]}]})
    require(code_of(answer) == 0, "adding an endpoint was answered %r" % answer)
    run.wait_for_listener(added)
    run.stop()

    require(run.start() == port, "the second run printed port %d, the first %d" % (server.port, port))
    run.wait_for_listener(added)
    require(not any(word.startswith(b"--endpoint") for word in run.process_text("cmdline")),
            "the second run gave endpoints: %r" % run.process_text("cmdline"))
    require(("ZTPYX_ROUTER=" + ROUTER).encode() in run.process_text("environ"),
            "the second run forgot ZTPYX_ROUTER")
    require(any(line.startswith("ZTPYX_ROUTER=" + ROUTER) for line in server.console()),
            "the second run did not say which router it kept:\n" + server.output())
    run.stop()

    if port_is_free(RUN_PORT):
        fresh = RunScript(server, "fresh")
        require(fresh.start() == RUN_PORT, "a first run with %d free took %d" % (RUN_PORT, server.port))
        fresh.stop()


README = os.path.join(REPOSITORY, "README.md")


def readme_examples():
    """The README's fenced blocks (language, text) and its inline JSON examples, parsed."""
    with open(README) as file:
        text = file.read()
    blocks = re.findall(r"```(\w*)\n(.*?)```", text, re.S)
    spans = re.findall(r"`([^`]+)`", re.sub(r"```.*?```", "", text, flags=re.S))
    examples = []
    for span in spans:
        # "[...]" marks a list left out, the one shorthand the examples use.
        if span.startswith("{") and "[...]" not in span:
            try:
                examples.append(json.loads(span.replace("\n", " ")))
            except ValueError as error:
                raise Failure("the README's example %r is no JSON: %s" % (span, error))
    return blocks, examples


def case_readme_examples(server):
    """What the README shows a user works as written: every inline JSON example parses; its reading script
    prints what it says; a list written with Replace and removed with Delete, its CreateEvent and ConfirmAlarm
    answer as the README tells."""
    blocks, examples = readme_examples()
    server.start()
    e2e.events_once_started(server)
    require(code_of(call(server, "OrvixSrv.Config::PROJECTNAME", "Sample project")) == 0, "no project name")

    (script,) = [text for language, text in blocks if language == "sh" and "websockets.connect" in text]
    script = script.replace("PORT=2010 ", "PORT=%d " % server.port, 1)
    done = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=e2e.PATIENCE_SECONDS)
    printed = done.stdout.splitlines()
    require(done.returncode == 0 and len(printed) == 3 and printed[0].endswith("Sample project") and
            "INVALID_SUBSYMBOL" in printed[1] and printed[2] == "Sample project",
            "the README's script printed %r\n%s" % (printed, done.stderr))

    def shown(symbol, *options):
        found = [example for example in examples if example.get("symbol") == symbol and
                 example.get("commandOptions", []) == list(options)]
        require(len(found) == 1, "the README shows %r with %r as %r" % (symbol, options, found))
        return dict(found[0], commandOptions=list(options) + ["SendErrorMessage"])

    origins = "OrvixSrv.Config::ALLOWED_ORIGINS"
    call(server, origins, ["http://a\\.example:1", "http://b\\.example:1"])
    replace = shown(origins, "Replace")
    answer = e2e.ask(server, {"requestType": "ReadWrite", "commands": [replace]})
    require(code_of(answer) == 0 and answer.get("readValue") == replace["writeValue"],
            "the README's Replace was answered %r" % answer)
    answer = e2e.ask(server, {"requestType": "ReadWrite", "commands": [shown(origins, "Delete")]})
    require(code_of(answer) == 0, "the README's Delete was answered %r" % answer)
    require(code_of(call(server, origins)) == INVALID_SUBSYMBOL, "the deleted list still reads")

    (raise_block,) = [json.loads(text) for language, text in blocks if language == "json" and "CreateEvent" in text]
    raised = e2e.ask(server, {"requestType": "ReadWrite", "commands": [raise_block]})
    require(code_of(raised) == 0, "the README's CreateEvent was answered %r" % raised)
    listed_once(server, raise_block["writeValue"]["name"], lambda event: event.get("payloadType") == 1,
                "the README's alarm")
    confirm = e2e.ask(server, {"requestType": "ReadWrite", "commands": [shown("ConfirmAlarm")]})
    require(code_of(confirm) == INVALID_PARAMETER and "has no alarm provider" in confirm["error"].get("reason", ""),
            "the README's ConfirmAlarm was answered %r" % confirm)
    e2e.stop_cleanly(server)


CASES = {
    "texts_events_diagnostics": case_texts_events_diagnostics,
    "client_alarms": case_client_alarms,
    "run_script": case_run_script,
    "readme_examples": case_readme_examples,
    "shutdown": case_shutdown,
    "restart": case_restart,
}


def main():
    # The harness's entry runs the case in its fresh working directory; it knows the cases of this file too.
    e2e.CASES.update(CASES)
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
