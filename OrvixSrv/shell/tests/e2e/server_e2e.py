#!/usr/bin/python3
"""The real server program from the outside, one case per run, each in a fresh working directory and ending
with a stop by SIGTERM (the cases and what each checks: CASES and the case functions' texts).

    server_e2e.py --program PATH --project DIR CASE

Every case runs in a fresh temporary working directory on 127.0.0.1. The administrator cases run the server
in a network namespace of their own (unshare -rn) with a veth pair, 10.200.0.1 for the server and 10.200.0.2
for a client of another machine; without the right to make one they exit with 77, which CTest counts as
skipped. The full-disk case runs in a mount namespace of its own (unshare -rm) with its working directory on
a small tmpfs, and is skipped in the same way. A tool the case needs that is missing fails the case.
"""

import argparse
import asyncio
import base64
import calendar
import errno
import json
import os
import random
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

START_SECONDS = 120
# The ceiling of every wait for a condition of the running server (an answer, an event log entry).
PATIENCE_SECONDS = 60
TOO_MANY_CONNECTIONS = 4108
STOP_SECONDS = 60
BROWSER_SECONDS = 60
LOCK_FILES = ("OrvixSrv.lock", "OrvixSrv.lock.pid")
PROJECT_NAME = "E2E project"
CHROMIUM = "/usr/bin/chromium"
# The ceiling on each load case's client work, far above what it takes on a loaded machine under the sanitizers.
LOAD_SECONDS = 300
PROJECT_NAME_READ = {"requestType": "ReadWrite", "commands": [{"symbol": "OrvixSrv.Config::PROJECTNAME"}]}
PROJECT_NAME_SYMBOL = "OrvixSrv.Config::PROJECTNAME"
# The symbol the sample page subscribes to, as the page names it: what a user who has logged in may read.
PAGE_SYMBOL = 'const symbol = "GetServerInformation";'
# What the sample page shows when it is made to ask for a symbol that does not exist.
MISSING_SYMBOL = "OrvixSrv.Config::NO_SUCH_KEY"
MISSING_SYMBOL_STATUS = "Error 512 INVALID_SUBSYMBOL: The specified subsymbol path is invalid or does not exist"
# The exit code CTest reads as a skipped test (SKIP_RETURN_CODE).
SKIPPED = 77
NAMESPACE_MARK = "ORVIX_E2E_IN_NAMESPACE"
SERVER_ADDRESS = "10.200.0.1"
CLIENT_ADDRESS = "10.200.0.2"
NAMESPACE_LINKS = [
    ["ip", "link", "set", "lo", "up"],
    ["ip", "link", "add", "orvix0", "type", "veth", "peer", "name", "orvix1"],
    ["ip", "addr", "add", SERVER_ADDRESS + "/30", "dev", "orvix0"],
    ["ip", "addr", "add", CLIENT_ADDRESS + "/30", "dev", "orvix1"],
    ["ip", "link", "set", "orvix0", "up"],
    ["ip", "link", "set", "orvix1", "up"],
]
ENDPOINTS = ["http://127.0.0.1:%d", "http://" + SERVER_ADDRESS + ":%d"]
ADMINISTRATOR = "__SystemAdministrator"
# Found nowhere in the working directory afterwards: the extension keeps only its hash.
ADMIN_PASSWORD = "Fj3-first-admin-Qv8"
INSUFFICIENT_ACCESS = 4101
ADMIN_RULE = "Only the built-in administrator may change the built-in administrator."
WAITING_LINE = ("Endpoint http://%s:%%d is not started: endpoints on other than loopback addresses wait until the "
                "built-in administrator has a password (--initializeAdminPassword)" % SERVER_ADDRESS)
READ_PROJECT_NAME = {"requestType": "ReadWrite", "commands": [{"symbol": "OrvixSrv.Config::PROJECTNAME"}]}
ADD_ADMINISTRATOR = {"requestType": "ReadWrite", "commands": [{
    "symbol": "OrvixUserManagement.AddUser", "writeValue": {"userName": ADMINISTRATOR, "password": ADMIN_PASSWORD}}]}
LIST_EVENTS = {"requestType": "ReadWrite", "commands": [{"symbol": "OrvixSqliteLogger.ListEvents"}]}
# The extensions every start that serves loads.
BUILT_IN_EXTENSIONS = ("OrvixLua", "OrvixSqliteLogger", "OrvixUserManagement")


class Failure(Exception):
    pass


def require(condition, text):
    if not condition:
        raise Failure(text)


def free_port():
    """A port free on 127.0.0.1 now, drawn below the kernel's ephemeral range: every socket bound to port 0 (the
    unit tests' listeners, every client) takes its port from that range, so only another pick of this kind can
    take the port before the server binds it, and `Server.start` tells that case by who listens."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
        ephemeral_low = int(ports.read().split()[0])
    for _ in range(100):
        port = random.randrange(10000, max(10001, min(ephemeral_low, 32768)))
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listener_inodes(port):
    """The socket inodes that listen on the TCP port in this network namespace."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as lines:
                next(lines)
                for line in lines:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        inodes.add(fields[9])
        except OSError:
            continue
    return inodes


def socket_inodes(pid):
    inodes = set()
    try:
        names = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return inodes
    for name in names:
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, name))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    return inodes


class Server:
    """The program with its working directory, the sample project inside it and its output files."""

    def __init__(self, program, project, work):
        self.program = program
        self.work = work
        shutil.copytree(project, os.path.join(work, "project"))
        # No extension directory is named: the extensions are found beside the program, as a user starts it.
        self.base = [program, "--storageDir=" + work]
        self.process = None
        self.port = None

    def run_once(self, *arguments):
        done = subprocess.run(self.base + list(arguments), cwd=self.work, capture_output=True, text=True,
                              timeout=START_SECONDS)
        return done.returncode, done.stdout, done.stderr

    def start(self, endpoints=("http://127.0.0.1:%d",), options=(), environment=None):
        """Starts the server on the endpoints (each with the port put in) and waits until it listens on 127.0.0.1;
        `environment`, when given, is the server's whole environment.

        Tests run side by side, so the port picked can be taken by another test's listener before the server
        binds it; a listener on the port that is not the server's own makes a new start on another port."""
        for _ in range(5):
            if self.start_on(free_port(), endpoints, options, environment):
                return
        raise Failure("every port picked for the server was taken by another listener")

    def start_on(self, port, endpoints, options, environment=None):
        self.port = port
        self.out = open(os.path.join(self.work, "server.out"), "w")
        self.err = open(os.path.join(self.work, "server.err"), "w")
        self.process = subprocess.Popen(self.base + ["--endpoint=" + (endpoint % self.port) for endpoint in endpoints]
                                        + list(options), cwd=self.work, stdout=self.out, stderr=self.err,
                                        env=environment)
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            require(self.process.poll() is None, "the server ended with %s before it listened" % self.process.returncode)
            listening = listener_inodes(self.port)
            if listening & socket_inodes(self.process.pid):
                return True
            if listening:
                # Another process took the port first; the server cannot bind it.
                self.kill()
                self.out.close()
                self.err.close()
                return False
            time.sleep(0.2)
        raise Failure("the server did not listen on port %d within %d s" % (self.port, START_SECONDS))

    def url(self):
        return "http://127.0.0.1:%d/" % self.port

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=STOP_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failure("the server did not stop within %d s of SIGTERM" % STOP_SECONDS)
        self.out.close()
        self.err.close()
        return code

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def console(self):
        with open(os.path.join(self.work, "server.out"), errors="replace") as file:
            return file.read().splitlines()

    def output(self):
        texts = []
        for name in ("server.out", "server.err"):
            path = os.path.join(self.work, name)
            if os.path.exists(path):
                with open(path, errors="replace") as file:
                    texts.append("--- %s\n%s" % (name, file.read()[-20000:]))
        return "\n".join(texts)

    def check_lock_released(self):
        for name in LOCK_FILES:
            require(not os.path.exists(os.path.join(self.work, name)), name + " is left behind")


def set_project_name(server, name):
    code, out, err = server.run_once("--setConfig=PROJECTNAME=" + json.dumps(name))
    require(code == 0, "--setConfig exited with %d\n%s%s" % (code, out, err))
    require("Set PROJECTNAME" in out.splitlines(), "--setConfig printed %r" % out)


def set_config(server, *settings):
    """Writes each "KEY=VALUE" of `settings` by a one-shot run before the server starts."""
    for setting in settings:
        code, out, err = server.run_once("--setConfig=" + setting)
        require(code == 0, "--setConfig=%s exited with %d\n%s%s" % (setting, code, out, err))


def events_once_started(server):
    """The event list once it holds START_SRV, which the start logs after every extension it loads."""
    listed = []

    def holds_start():
        listed[:] = ask(server, LIST_EVENTS).get("readValue") or []
        return any(event.get("name") == "START_SRV" for event in listed)

    wait_until(holds_start, "the event list never held START_SRV:\n" + server.output(), PATIENCE_SECONDS)
    return listed


def check_first_start(server):
    """A first start loads each built-in extension once, has no configuration change refused on the way and
    serves at its URL."""
    server.start()
    events = events_once_started(server)

    def named(name):
        return [entry_parameters(event) for event in events if event.get("name") == name]

    failed = named("ASYNC_CONFIG_ERROR")
    require(not failed, "the start had configuration changes refused: %r" % failed)
    initialised = [parameters.get("domain") for parameters in named("DOMAIN_INITIALIZED")]
    for extension in BUILT_IN_EXTENSIONS:
        count = initialised.count(extension)
        require(count == 1, "the start initialised %s %d times" % (extension, count))
    web_server = {"0": "127.0.0.1", "1": str(server.port), "2": "http"}
    require(web_server in named("START_WEBSRV"), "no web server started at %s: %r" % (server.url(), events))
    fetch_page(server)
    stop_cleanly(server)


INVALID_PARAMETER = 269
INVALID_DOMAIN = 2050


def case_definition_refusals(server):
    """A SYMBOLS entry becomes a symbol once committed; definitions outside their namespace, entries of reserved
    domain names, style sheets with markup and symbol entries that are no object are refused with their codes."""
    serve(server, symbol_and_refusals)
    server.check_lock_released()


async def symbol_and_refusals(server):
    entry = {"DOMAIN": "OrvixSrv", "MAPPING": "Config::PROJECTNAME", "ACCESS": 3}
    writes = [{"symbol": "OrvixSrv.Config::PROJECTNAME", "writeValue": "Mapped project"},
              {"symbol": "OrvixSrv.Config::SYMBOLS::MySym", "writeValue": entry}]
    for command in await exchange(server, writes):
        succeeded(command)
    (read,) = await exchange(server, [{"symbol": "MySym"}])
    require(succeeded(read) == "Mapped project", "the new symbol reads %r" % read)

    refusals = [
        ("DEFINITIONS::MyNs::Point", POINT, INVALID_PARAMETER,
         "Definitions have to be in their own namespace and start with the namespace name."),
        ("EXTENSIONS::Log", {"NAME": "Log", "PATH": ""}, INVALID_DOMAIN, None),
        ("CUSTOM_CSS", "a{}<", INVALID_PARAMETER, "Custom CSS contains invalid characters."),
        # The schema's type check comes first: a symbol entry that is no object never reaches the entry check.
        ("SYMBOLS::X", 5, TYPE_MISMATCH, "TYPE_MISMATCH"),
    ]
    for path, value, code, text in refusals:
        (answer,) = await exchange(server, [{"symbol": "OrvixSrv.Config::" + path, "writeValue": value}])
        error = answer.get("error") or {}
        require(error.get("code") == code, "%s was answered %r" % (path, answer))
        require(text is None or text in (error.get("reason") or ""), "%s was refused with %r" % (path, answer))
    (unchanged,) = await exchange(server, [{"symbol": "OrvixSrv.Config::CUSTOM_CSS"}])
    require(succeeded(unchanged) != "a{}<", "the refused style sheet was stored: %r" % unchanged)


ENTRY_NOT_FOUND = 292
SYMBOL_NOT_MAPPED = 513


def case_symbol_write_checks(server):
    """A write to a configured symbol is checked against the symbol's own schema before it reaches what the
    symbol maps: a value of the wrong type is refused with the validator's reason, a member the schema lacks
    with ENTRY_NOT_FOUND, an unknown symbol with SYMBOL_NOT_MAPPED; a value the schema takes is written
    through to the mapped configuration."""
    server.start(options=["--requireAuth=0"])
    entry = {"DOMAIN": "OrvixSrv", "MAPPING": "Config::PROJECTNAME", "ACCESS": 3, "SCHEMA": {"type": "string"}}
    (defined,) = ask_commands(server, {"requestType": "ReadWrite", "commands": [
        {"symbol": "OrvixSrv.Config::SYMBOLS::Alias", "writeValue": entry}]})
    succeeded(defined)

    def write(symbol, value):
        (answer,) = ask_commands(server, {"requestType": "ReadWrite", "commands": [
            {"symbol": symbol, "writeValue": value, "commandOptions": ["SendErrorMessage"]}]})
        return answer

    wrong = write("Alias", 5)
    error = wrong.get("error") or {}
    require(error.get("code") == TYPE_MISMATCH, "a number for the text symbol was answered %r" % wrong)
    require(error.get("reason"), "the refused number carries no reason: %r" % wrong)
    (name,) = ask_commands(server, READ_PROJECT_NAME)
    require(succeeded(name) != 5, "the refused number reached the project name: %r" % name)

    succeeded(write("Alias", "Plant 9"))
    (name,) = ask_commands(server, READ_PROJECT_NAME)
    require(succeeded(name) == "Plant 9", "the write through the symbol reads back as %r" % name)

    for symbol, value, code in (("Alias::x", "y", ENTRY_NOT_FOUND), ("NoSuchSymbol", 1, SYMBOL_NOT_MAPPED)):
        answer = write(symbol, value)
        require((answer.get("error") or {}).get("code") == code, "%s was answered %r" % (symbol, answer))
    stop_cleanly(server)


def case_config(server):
    check_first_start(server)
    set_project_name(server, "X")
    server.check_lock_released()
    code, out, err = server.run_once("--config=PROJECTNAME")
    require(code == 0, "--config exited with %d\n%s%s" % (code, out, err))
    require('"X"' in out.splitlines(), "--config printed %r" % out)
    server.check_lock_released()
    serve(server, typed_and_nested_writes)
    server.check_lock_released()


def case_stored_symbols(server):
    """A symbol that the server keeps the value of, with an object schema and its default, reads the default;
    its members are written and read back; what the schema refuses comes back with the validator's code and
    reason, a member the schema lacks and a symbol nobody configured with theirs."""
    server.start(options=["--requireAuth=0"])
    asyncio.run(stored_symbol_values(server))
    code = server.stop()
    require(code == 0, "the server exited with %d after SIGTERM" % code)
    server.check_lock_released()


INVALID_SUBSYMBOL = 512
SYMBOL_NOT_MAPPED = 513
STORED_SCHEMA = {"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "string"}},
                 "default": {"a": 1, "b": "x"}}


def refusal_of(command):
    error = command.get("error") or {}
    return error.get("code"), error.get("reason") or ""


async def stored_symbol_values(server):
    entry = {"DOMAIN": "OrvixSrv", "MAPPING": "Tank", "USEMAPPING": False, "SCHEMA": STORED_SCHEMA}
    succeeded((await exchange(server, [{"symbol": "OrvixSrv.Config::SYMBOLS::Tank", "writeValue": entry}]))[0])
    (whole,) = await exchange(server, [{"symbol": "Tank"}])
    require(succeeded(whole) == {"a": 1, "b": "x"}, "the new symbol reads %r" % whole)

    succeeded((await exchange(server, [{"symbol": "Tank::a", "writeValue": 5}]))[0])
    member, whole = await exchange(server, [{"symbol": "Tank::a"}, {"symbol": "Tank"}])
    require(succeeded(member) == 5, "the written member reads %r" % member)
    require(succeeded(whole) == {"a": 5, "b": "x"}, "after the member's write the symbol reads %r" % whole)

    (wrong,) = await exchange(server, [{"symbol": "Tank::a", "writeValue": "s"}])
    code, reason = refusal_of(wrong)
    require(code == TYPE_MISMATCH and reason, "a text for the integer member was answered %r" % wrong)
    (kept,) = await exchange(server, [{"symbol": "Tank::a"}])
    require(succeeded(kept) == 5, "the refused write changed the member to %r" % kept)

    refusals = [({"symbol": "Tank::c", "writeValue": 1}, ENTRY_NOT_FOUND),
                ({"symbol": "Tank::c"}, INVALID_SUBSYMBOL),
                ({"symbol": "Unknown", "writeValue": 1}, SYMBOL_NOT_MAPPED)]
    for command, expected in refusals:
        (answer,) = await exchange(server, [command])
        require(refusal_of(answer)[0] == expected, "%r was answered %r" % (command, answer))


TYPE_MISMATCH = 1537
POINT = {"type": "object", "properties": {"x": {"type": "number"}, "y": {"type": "number"}}}


async def typed_and_nested_writes(server):
    """A value of the wrong type is refused with a reason naming the member and both types; a definition two
    levels down, below a namespace that exists and one that does not, is made, with and without Add."""
    (refused_write,) = await exchange(server, [{"symbol": "OrvixSrv.Config::KEEP_ALIVE", "writeValue": True}])
    error = refused_write.get("error") or {}
    reason = error.get("reason") or ""
    require(error.get("code") == TYPE_MISMATCH, "KEEP_ALIVE true was answered %r" % refused_write)
    require("KEEP_ALIVE" in reason and "Expected timespan" in reason and "got bool" in reason,
            "the type error's reason names not the member and both types: %r" % reason)

    succeeded((await exchange(server, [{"symbol": "OrvixSrv.Config::DEFINITIONS::MyNs", "writeValue": {}}]))[0])
    writes = [{"symbol": "OrvixSrv.Config::DEFINITIONS::MyNs::MyNsPoint", "writeValue": POINT},
              {"symbol": "OrvixSrv.Config::DEFINITIONS::NewNs::NewNsPoint", "writeValue": POINT, "options": ["Add"]}]
    for command in await exchange(server, writes):
        require(succeeded(command) == POINT, "%s was answered %r" % (command.get("symbol"), command))
    reads = [{"symbol": write["symbol"]} for write in writes]
    for command in await exchange(server, reads):
        require(succeeded(command) == POINT, "%s reads %r" % (command.get("symbol"), command))


def fetch_page(server):
    curl = shutil.which("curl")
    require(curl is not None, "curl is not installed")
    done = subprocess.run([curl, "-sS", "-f", "--max-time", "30", server.url()], capture_output=True, text=True)
    require(done.returncode == 0, "curl failed with %d: %s" % (done.returncode, done.stderr))
    require('id="value"' in done.stdout, "the page is not the sample project's:\n" + done.stdout[:2000])


async def read_project_name(server):
    import websockets

    async with websockets.connect("ws://127.0.0.1:%d/" % server.port, open_timeout=30) as connection:
        sent = time.time()
        await connection.send(json.dumps(PROJECT_NAME_READ))
        answer = json.loads(await asyncio.wait_for(connection.recv(), 30))
        received = time.time()
    commands = answer.get("commands") or []
    require(len(commands) == 1, "the answer holds no command: %r" % answer)
    require(commands[0].get("symbol") == "OrvixSrv.Config::PROJECTNAME", "the answer names another symbol: %r" % answer)
    require("error" not in commands[0], "the read failed: %r" % answer)
    require(commands[0].get("readValue") == PROJECT_NAME, "the answer holds %r" % answer)
    # The processed times are dates of the wall clock, within the request's own span (a second either side
    # for the text's rounding and the two processes' reading of the clock).
    for name in ("processedStart", "processedEnd"):
        at = date_time_seconds(commands[0].get(name))
        require(at is not None and sent - 1 <= at <= received + 1,
                "%s %r lies outside the request's span %s to %s" % (name, commands[0].get(name), sent, received))


def date_time_seconds(text):
    """The seconds since 1970 of a UTC date-time text ("2026-12-17T16:07:31.1234567Z"), None for anything else."""
    found = re.fullmatch(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d+))?Z", text or "")
    if found is None:
        return None
    whole = calendar.timegm(tuple(int(part) for part in found.groups()[:6]))
    return whole + (float("0." + found.group(7)) if found.group(7) else 0.0)


async def exchange(server, commands):
    """Sends one ReadWrite request with the commands and answers the commands of its answer."""
    import websockets

    request = {"requestType": "ReadWrite", "commands": commands}
    async with websockets.connect("ws://127.0.0.1:%d/" % server.port, open_timeout=30, max_size=None) as connection:
        await connection.send(json.dumps(request))
        answer = json.loads(await asyncio.wait_for(connection.recv(), 30))
    answered = answer.get("commands") or []
    require(len(answered) == len(commands), "the answer holds %d commands for %d: %r" %
            (len(answered), len(commands), answer))
    return answered


def succeeded(command):
    require("error" not in command, "%s failed: %r" % (command.get("symbol"), command))
    return command.get("readValue")


# Secrets the case writes itself, so that a read that gives them out shows them whatever the server made.
# The key's passphrase is binary, as the key is: written as base64 text.
KEY_PASSPHRASE = "e2e-key-passphrase"
SERVER_SECRETS = {"KEYPASSWORD": base64.b64encode(KEY_PASSPHRASE.encode()).decode(), "TEMPDH": "e2e-dh-parameters"}
ACCOUNT = {"ENABLED": True, "PASSWORD": "e2e-password-hash", "SALT": "ZTJlLXNhbHQ=",
           "PASSWORD_HISTORY": [{"hash": "e2e-old-hash", "salt": "ZTJlLW9sZC1zYWx0"}]}
SECRET_TEXTS = list(SERVER_SECRETS.values()) + [KEY_PASSPHRASE, "e2e-password-hash", "ZTJlLXNhbHQ=", "e2e-old-hash"]
SERVER_HIDDEN = ("CERTIFICATE", "KEY", "TEMPDH", "SELFSIGNEDROOTCA", "SELFSIGNEDROOTCAKEY", "ENDPOINTS",
                 "KEYPASSWORD")


async def reads_hide_secrets(server):
    writes = [{"symbol": "OrvixSrv.Config::" + key, "writeValue": value} for key, value in SERVER_SECRETS.items()]
    writes.append({"symbol": "OrvixUserManagement.Config::USERS::e2e", "writeValue": ACCOUNT})
    for command in await exchange(server, writes):
        answer = json.dumps(succeeded(command))
        require(not any(text in answer for text in SECRET_TEXTS), "a write answered a secret: %r" % command)

    # The whole domains, members that hold secrets and members above them.
    reads = ["OrvixSrv.Config", "OrvixSrv.Config::KEYPASSWORD", "OrvixSrv.Config::ENDPOINTS",
             "OrvixUserManagement.Config", "OrvixUserManagement.Config::USERS",
             "OrvixUserManagement.Config::USERS::e2e", "OrvixUserManagement.Config::USERS::e2e::PASSWORD",
             "OrvixUserManagement.Config::USERS::e2e::SALT"]
    answers = dict(zip(reads, await exchange(server, [{"symbol": symbol} for symbol in reads])))
    for symbol, command in answers.items():
        text = json.dumps(command)
        require(not any(secret in text for secret in SECRET_TEXTS), "%s gave out a secret: %r" % (symbol, command))
    whole = succeeded(answers["OrvixSrv.Config"])
    require(isinstance(whole, dict) and whole.get("PROJECTNAME") == PROJECT_NAME,
            "the server's configuration was not read: %r" % whole)
    shown = sorted(set(SERVER_HIDDEN) & set(whole))
    require(not shown, "the server's configuration shows %s" % shown)
    for symbol in ("OrvixSrv.Config::KEYPASSWORD", "OrvixSrv.Config::ENDPOINTS",
                   "OrvixUserManagement.Config::USERS::e2e::PASSWORD",
                   "OrvixUserManagement.Config::USERS::e2e::SALT"):
        require("error" in answers[symbol] and answers[symbol].get("readValue") is None,
                "%s was answered: %r" % (symbol, answers[symbol]))
    account = succeeded(answers["OrvixUserManagement.Config::USERS::e2e"])
    require(account == {"ENABLED": True}, "the account reads %r" % account)
    users = succeeded(answers["OrvixUserManagement.Config"]).get("USERS") or {}
    require(users.get("e2e") == {"ENABLED": True}, "the whole configuration shows the account as %r" % users)

    # A setting is still written and read back.
    written = await exchange(server, [{"symbol": "OrvixUserManagement.Config::PASSWORD_MINIMUM_LENGTH",
                                       "writeValue": 3}])
    require(succeeded(written[0]) == 3, "the setting was answered with %r" % written)
    (read,) = await exchange(server, [{"symbol": "OrvixUserManagement.Config::PASSWORD_MINIMUM_LENGTH"}])
    require(succeeded(read) == 3, "the setting reads %r" % read)


def serve(server, work):
    """Starts the server, runs the coroutine `work(server)` against it and stops it by SIGTERM."""
    import websockets  # noqa: F401

    server.start()
    asyncio.run(work(server))
    code = server.stop()
    require(code == 0, "the server exited with %d after SIGTERM" % code)


def case_secrets(server):
    set_project_name(server, PROJECT_NAME)
    serve(server, reads_hide_secrets)
    server.check_lock_released()
    # Hidden from reads, not lost: the store keeps what was written.
    stored = b""
    for folder, _, names in os.walk(server.work):
        for name in names:
            if name.endswith(".db"):
                with open(os.path.join(folder, name), "rb") as file:
                    stored += file.read()
    # The key's passphrase is kept protected at rest, so it is never there in the clear.
    passphrase = SERVER_SECRETS["KEYPASSWORD"]
    require(KEY_PASSPHRASE.encode() not in stored and passphrase.encode() not in stored,
            "the store holds the key's passphrase in the clear")
    missing = [text for text in SECRET_TEXTS if text not in (passphrase, KEY_PASSPHRASE) and text.encode() not in stored]
    require(not missing, "the store lacks %s" % missing)
    # What the store holds in its protected form is read back by the next start.
    server.start()
    stop_cleanly(server)


async def browser_follows_value(server, profile, urls, failing_url):
    """Opens the page from each URL in turn in headless Chromium and, through its DevTools socket, waits until
    the element "value" shows the project name; then another client writes a new name, and the page must show
    that one too. The page at `failing_url` asks for a symbol that does not exist and must show the error's
    name and text."""
    import websockets

    require(os.access(CHROMIUM, os.X_OK), CHROMIUM + " is not installed")
    # The server's https endpoint has a certificate it made and signed itself.
    browser = subprocess.Popen([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                "--no-default-browser-check", "--ignore-certificate-errors",
                                "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
                                "--user-data-dir=" + profile, "about:blank"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        deadline = time.monotonic() + BROWSER_SECONDS
        while not os.path.exists(port_file) or os.path.getsize(port_file) == 0:
            require(browser.poll() is None, "chromium ended with %s" % browser.returncode)
            require(time.monotonic() < deadline, "chromium opened no DevTools port")
            await asyncio.sleep(0.2)
        with open(port_file) as file:
            devtools_port = int(file.readline().strip())
        listing_url = "http://127.0.0.1:%d/json/list" % devtools_port
        with urllib.request.urlopen(listing_url, timeout=BROWSER_SECONDS) as listing:
            pages = [target for target in json.load(listing) if target.get("type") == "page"]
        require(pages, "chromium has no page")
        async with websockets.connect(pages[0]["webSocketDebuggerUrl"], max_size=None,
                                      open_timeout=BROWSER_SECONDS) as devtools:
            ids = iter(range(1, 1 << 30))

            async def call(method, **params):
                message_id = next(ids)
                await devtools.send(json.dumps({"id": message_id, "method": method, "params": params}))
                while True:
                    reply = json.loads(await asyncio.wait_for(devtools.recv(), BROWSER_SECONDS))
                    if reply.get("id") == message_id:
                        require("error" not in reply, "%s failed: %r" % (method, reply))
                        return reply["result"]

            async def wait_for_page(url, wanted, expected):
                """Until the page's value and status text hold `wanted`."""
                shown, status = None, None
                deadline = time.monotonic() + BROWSER_SECONDS
                while time.monotonic() < deadline:
                    result = await call("Runtime.evaluate", returnByValue=True, expression=(
                        "JSON.stringify([(document.getElementById('value') || {}).textContent || '',"
                        " (document.getElementById('status') || {}).textContent || ''])"))
                    shown, status = json.loads(result["result"].get("value") or '["", ""]')
                    if wanted(shown, status):
                        return
                    await asyncio.sleep(0.2)
                raise Failure("the page from %s shows %r with status %r, not %s" % (url, shown, status, expected))

            name = PROJECT_NAME
            for url in urls:
                await call("Page.navigate", url=url)
                await wait_for_page(url, lambda shown, _: shown == name, repr(name))
                name = "%s, renamed while %s was open" % (PROJECT_NAME, url)
                (written,) = await exchange(server, [{"symbol": "OrvixSrv.Config::PROJECTNAME", "writeValue": name}])
                succeeded(written)
                await wait_for_page(url, lambda shown, _: shown == name, repr(name))
            await call("Page.navigate", url=failing_url)
            await wait_for_page(failing_url, lambda _, status: status == MISSING_SYMBOL_STATUS,
                                repr(MISSING_SYMBOL_STATUS))
    finally:
        browser.terminate()
        try:
            browser.wait(timeout=10)
        except subprocess.TimeoutExpired:
            browser.kill()
            browser.wait()


def wait_for_listener(port):
    def listens():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False

    wait_until(listens, "nothing listens on port %d" % port)


def case_page(server):
    """The sample page over http and over https (where it must use wss) shows the project name, and shows
    the new one when another client writes it; made to ask for a missing symbol, it shows the error's text."""
    # Checked first: a missing module fails the case before the server starts.
    import websockets  # noqa: F401

    set_project_name(server, PROJECT_NAME)
    # The sample page as it is, but naming a symbol that does not exist.
    with open(os.path.join(server.work, "project", "index.html")) as file:
        page = file.read()
    require(PAGE_SYMBOL in page, "the page names no " + PAGE_SYMBOL)
    with open(os.path.join(server.work, "project", "missing.html"), "w") as file:
        file.write(page.replace(PAGE_SYMBOL, 'const symbol = "%s";' % MISSING_SYMBOL))
    secure_port = free_port()
    secure_url = "https://127.0.0.1:%d/" % secure_port
    server.start(options=("--endpoint=" + secure_url.rstrip("/"),))
    wait_for_listener(secure_port)
    fetch_page(server)
    asyncio.run(read_project_name(server))
    profile = tempfile.mkdtemp(prefix="chromium-", dir=server.work)
    asyncio.run(browser_follows_value(server, profile, [server.url(), secure_url], server.url() + "missing.html"))
    code = server.stop()
    require(code == 0, "the server exited with %d after SIGTERM" % code)
    server.check_lock_released()


def http_answer(server, path):
    """The status and the body of a GET of the path, as sent (no normalisation of dots)."""
    curl = shutil.which("curl")
    require(curl is not None, "curl is not installed")
    done = subprocess.run([curl, "-sS", "--path-as-is", "--max-time", "30", "-w", "\n%{http_code}",
                           server.url().rstrip("/") + path], capture_output=True)
    require(done.returncode == 0, "curl failed with %d: %s" % (done.returncode, done.stderr))
    body, _, status = done.stdout.rpartition(b"\n")
    return int(status), body


def http_status(server, path):
    return http_answer(server, path)[0]


def private_modes(server, before):
    """The paths that the server made in its working directory and data folders, each with a mode that gives
    group or others any access."""
    loose = []
    made = []
    for top, directories, files in os.walk(server.work):
        for name in directories + files:
            path = os.path.join(top, name)
            if path in before or os.path.islink(path):
                continue
            made.append(path)
            mode = os.lstat(path).st_mode
            if mode & 0o077:
                loose.append("%s %o" % (os.path.relpath(path, server.work), mode & 0o7777))
    return made, loose


def case_files(server):
    """Links in the project folder that lead out of it are answered 404 (a file, a directory, and the
    working directory with the databases above the folder), links inside are served; files of the extensions
    that the Lua extension claims for its scripts are run, their source never sent; every data file and
    folder the first start makes is readable by the server's account alone."""
    project = os.path.join(server.work, "project")
    os.symlink("/etc/passwd", os.path.join(project, "passwd-link"))
    os.symlink("/etc", os.path.join(project, "etc-link"))
    os.symlink("..", os.path.join(project, "link-up"))
    os.symlink("index.html", os.path.join(project, "inside-link.html"))
    script_source = b"-- the e2e script's source"
    for name in ("hello.lua", "HELLO.LUA", "notes.txt"):
        with open(os.path.join(project, name), "wb") as file:
            file.write(script_source)
    # A page template whose source is code around the text it writes.
    page_output = b"written by the page"
    with open(os.path.join(project, "hello.lp"), "wb") as file:
        file.write(b"<% " + script_source + b" %>" + page_output)
    # The data folders lie in the working directory, so that the check sees what the server makes of them.
    os.environ["ORVIX_MACHINE_DATA_DIR"] = os.path.join(server.work, "machine", "data")
    os.environ["ORVIX_USER_DATA_DIR"] = os.path.join(server.work, "user", "data")
    before = set()
    for top, directories, files in os.walk(server.work):
        before.update(os.path.join(top, name) for name in directories + files)
    set_project_name(server, PROJECT_NAME)
    server.start()
    # Written before the server serves: the test's own output files are none of the server's.
    before.update(os.path.join(server.work, name) for name in ("server.out", "server.err"))
    # A link is judged by where it leads: through "link-up" back into the folder is inside it.
    cases = [("/passwd-link", 404), ("/etc-link/passwd", 404), ("/etc-link", 404), ("/link-up/storage.db", 404),
             ("/link-up/logger.db", 404), ("/%2e%2e/storage.db", 404), ("/../storage.db", 404),
             ("/link-up/project/index.html", 200), ("/inside-link.html", 200), ("/index.html", 200),
             # Run by the Lua extension, never sent: a script that returns no application fails (521); a page of
             # the project is rendered (its text outside code is its output), never sent on to diagnostics.
             ("/hello.lua", 521), ("/hello.lp", 200), ("/HELLO.LUA", 521), ("/notes.txt", 200)]
    answers = [(path, http_answer(server, path)) for path, _ in cases]
    answered = [(path, status) for path, (status, _) in answers]
    require(answered == cases, "answered %r, expected %r" % (answered, cases))
    leaked = [path for path, (status, body) in answers if path != "/notes.txt" and script_source in body]
    require(not leaked, "the source of %s was sent" % leaked)
    page_answer = dict(answers)["/hello.lp"][1]
    require(page_output in page_answer, "the page was answered %r" % page_answer[:300])
    # The check above reads bodies: the text file with the same bytes is sent whole.
    text_file = dict(answers)["/notes.txt"]
    require(text_file == (200, script_source), "notes.txt was answered %r" % (text_file,))
    code = server.stop()
    require(code == 0, "the server exited with %d after SIGTERM" % code)
    made, loose = private_modes(server, before)
    names = {os.path.relpath(path, server.work) for path in made}
    require({"storage.db", "logger.db"} <= names, "the first start made %r" % sorted(names))
    require(not loose, "readable by others: %s" % ", ".join(loose))


def client_address(index):
    """A source address of its own in 127/8 for client `index` (below 65,000): the server holds its limits on
    connections and on requests per second for each client address, and a load from one address would meet
    those instead of what the case is after."""
    return "127.0.%d.%d" % (1 + index // 250, 1 + index % 250)


def connect_from(server, index):
    import websockets

    return websockets.connect("ws://127.0.0.1:%d/" % server.port, open_timeout=LOAD_SECONDS, max_queue=None,
                              local_addr=(client_address(index), 0))


# A client sends its next request the moment the answer to the last one arrives, with no id or with the id
# just answered: the id must be free again by then. Each client stays below the server's 500 requests a
# second for one address whatever its speed.
BACK_TO_BACK_CLIENTS = 25
BACK_TO_BACK_EACH = 400


async def requests_back_to_back(server, index):
    refused = []
    async with connect_from(server, index) as connection:
        for number in range(BACK_TO_BACK_EACH):
            request = dict(PROJECT_NAME_READ)
            if index % 2:
                request["id"] = 7
            await connection.send(json.dumps(request))
            answer = json.loads(await connection.recv())
            commands = answer.get("commands") or []
            if "error" in answer or len(commands) != 1 or commands[0].get("readValue") != PROJECT_NAME:
                refused.append((number, answer))
    return refused


async def all_back_to_back(server):
    results = await asyncio.wait_for(
        asyncio.gather(*(requests_back_to_back(server, index) for index in range(BACK_TO_BACK_CLIENTS))),
        LOAD_SECONDS)
    refused = [each for result in results for each in result]
    require(not refused, "%d of %d back-to-back requests were not answered with the value, first %r" %
            (len(refused), BACK_TO_BACK_CLIENTS * BACK_TO_BACK_EACH, refused[:3]))


def case_back_to_back(server):
    set_project_name(server, PROJECT_NAME)
    serve(server, all_back_to_back)


# Each opening of a subscription asks the subscription listeners (the logger's among them) on the host pool,
# many more at once than the pool has threads; 50 clients for each address keep below its limits.
SUBSCRIBERS = 1000
SUBSCRIBERS_PER_ADDRESS = 50


async def subscribe(server, index, opened):
    import websockets

    try:
        connection = await connect_from(server, index // SUBSCRIBERS_PER_ADDRESS)
        opened.append(connection)
        request = {"requestType": "Subscription", "intervalTime": 1000, "id": index,
                   "commands": [{"symbol": "OrvixSrv.Config::PROJECTNAME"}]}
        await connection.send(json.dumps(request))
        return json.loads(await connection.recv())
    except websockets.exceptions.WebSocketException as error:
        # A server that answers nothing any more lets the client's keep-alive pings time out.
        raise Failure("subscriber %d got no first answer: %s" % (index, error))


async def many_subscriptions(server):
    opened = []
    try:
        answers = await asyncio.wait_for(
            asyncio.gather(*(subscribe(server, index, opened) for index in range(SUBSCRIBERS))), LOAD_SECONDS)
        wrong = [answer for index, answer in enumerate(answers)
                 if "error" in answer or answer.get("id") != index
                 or (answer.get("commands") or [{}])[0].get("readValue") != PROJECT_NAME]
        require(not wrong, "%d of %d subscriptions got no value, first %r" % (len(wrong), SUBSCRIBERS, wrong[:3]))
        # With every subscription open, a new client is still answered.
        await asyncio.wait_for(read_project_name(server), LOAD_SECONDS)
    finally:
        await asyncio.gather(*(connection.close() for connection in opened), return_exceptions=True)


def case_subscriptions(server):
    # Two descriptors a connection in this process and in the server, with room for the rest.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 4 * SUBSCRIBERS + 1024
    if soft != resource.RLIM_INFINITY and soft < wanted:
        require(hard == resource.RLIM_INFINITY or hard >= wanted, "the open-files limit %d is below %d" % (hard, wanted))
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    set_project_name(server, PROJECT_NAME)
    # The whole server holds 1,000 web connections by default: room for the new client beside the thousand.
    set_config(server, "MAXSESSIONS=%d" % (SUBSCRIBERS + 100))
    serve(server, many_subscriptions)


class Client:
    """One WebSocket connection of the control client, which sends a request and waits for the answer of its id.
    Answers of other ids (a subscription's) are kept aside."""

    def __init__(self, connection):
        self.connection = connection
        self.next_id = 1

    async def ask(self, request_type, commands):
        request_id = self.next_id
        self.next_id += 1
        await self.connection.send(json.dumps({"requestType": request_type, "id": request_id, "commands": commands}))
        deadline = time.monotonic() + PATIENCE_SECONDS
        while True:
            answer = json.loads(await asyncio.wait_for(self.connection.recv(), deadline - time.monotonic()))
            if answer.get("id") == request_id:
                return answer

    async def write(self, key, value):
        """Writes a key of the server configuration, again while the flood protection refuses the write."""
        deadline = time.monotonic() + PATIENCE_SECONDS
        while True:
            answer = await self.ask("ReadWrite", [{"symbol": "OrvixSrv.Config::" + key, "writeValue": value}])
            if not refused(answer):
                require(not errors_of(answer), "writing %s failed: %r" % (key, answer))
                return
            require(time.monotonic() < deadline, "writing %s was refused for %d s" % (key, PATIENCE_SECONDS))
            await asyncio.sleep(0.2)

    async def events(self, name):
        """The event log's entries of that name, newest first, as ListEvents answers them."""
        answer = await self.ask("ReadWrite", [{"symbol": "OrvixSqliteLogger.ListEvents", "limit": 1000,
                                               "filter": [{"path": "name", "comparator": "==", "value": name}]}])
        require(not errors_of(answer), "ListEvents failed: %r" % answer)
        return answer["commands"][0].get("readValue") or []


def errors_of(answer):
    found = [answer["error"]] if "error" in answer else []
    return found + [command["error"] for command in answer.get("commands") or [] if "error" in command]


def refused(answer):
    return any(error.get("code") == TOO_MANY_CONNECTIONS for error in errors_of(answer))


async def connect(server):
    """The control client's connection; tried again while its upgrade is refused by a flood limit."""
    import websockets

    deadline = time.monotonic() + PATIENCE_SECONDS
    while True:
        try:
            return Client(await websockets.connect("ws://127.0.0.1:%d/" % server.port, open_timeout=30,
                                                   max_size=None))
        except websockets.exceptions.InvalidStatus:
            require(time.monotonic() < deadline, "the WebSocket upgrade was refused for %d s" % PATIENCE_SECONDS)
            await asyncio.sleep(0.2)


BURST = 20


class Burst:
    """BURST requests sent back to back: how many the flood protection refused, and the most it could have let
    through at its limit of one per one-second window (one per window begun while the burst ran)."""

    def __init__(self, refusals, seconds):
        self.refused = refusals
        self.most_admitted_at_one = int(seconds) + 1


async def burst(send):
    started = time.monotonic()
    refusals = 0
    for _ in range(BURST):
        refusals += 1 if await send() else 0
    return Burst(refusals, time.monotonic() - started)


async def check_flood_limits(server):
    client = await connect(server)
    probes = {
        "HTTP_FLOODPROTECTION": lambda: asyncio.to_thread(lambda: http_status(server, "/flood-probe") == 429),
        "FLOODPROTECTION": lambda: client_refused(client, "ReadWrite"),
        "SUBSCRIPTION_FLOODPROTECTION": lambda: client_refused(client, "Subscription"),
    }
    # Set to 1 before the start (HTTP_FLOODPROTECTION, SUBSCRIPTION_FLOODPROTECTION) or by a commit
    # (FLOODPROTECTION), then 1000 by a commit, then 1 again by a commit.
    steps = [("HTTP_FLOODPROTECTION", None), ("SUBSCRIPTION_FLOODPROTECTION", None),
             ("HTTP_FLOODPROTECTION", 1000), ("SUBSCRIPTION_FLOODPROTECTION", 1000),
             ("FLOODPROTECTION", 1), ("FLOODPROTECTION", 1000), ("HTTP_FLOODPROTECTION", 1)]
    http_refusals = 0
    for key, value in steps:
        if value is not None:
            await client.write(key, value)
        limit = value if value is not None else 1
        seen = await burst(probes[key])
        print("%s %d: %d of %d refused" % (key, limit, seen.refused, BURST))
        if limit == 1:
            require(seen.refused >= BURST - seen.most_admitted_at_one,
                    "%s 1 refused only %d of %d" % (key, seen.refused, BURST))
        else:
            require(seen.refused == 0, "%s %d refused %d of %d" % (key, limit, seen.refused, BURST))
        if key == "HTTP_FLOODPROTECTION":
            http_refusals += seen.refused
    # Every refused probe is in the event log: the first of a log interval as an entry with the URI, the others
    # counted in the summary that names the URI once the interval (2 s) has passed.
    deadline = time.monotonic() + PATIENCE_SECONDS
    while True:
        firsts = [entry for entry in await client.events("REQUEST_FAILED_MSG")
                  if "/flood-probe" in json.dumps(entry)]
        summaries = await client.events("MULTIPLE_REQUESTS_FAILED_MSG")
        counted = len(firsts) + sum(summary_count(entry) for entry in summaries if "/flood-probe" in json.dumps(entry))
        if counted == http_refusals:
            print("event log: %d REQUEST_FAILED_MSG with the URI, summaries %r" % (
                len(firsts), [entry_parameters(entry) for entry in summaries]))
            break
        require(counted < http_refusals and time.monotonic() < deadline,
                "the event log accounts for %d of %d refused probes: %r %r" % (counted, http_refusals, firsts,
                                                                             summaries))
        await asyncio.sleep(0.5)
    await client.connection.close()


async def client_refused(client, request_type):
    return refused(await client.ask(request_type, [{"symbol": "OrvixSrv.Config::PROJECTNAME"}]))


def summary_count(entry):
    return entry_parameters(entry)["0"]


def entry_parameters(entry):
    return (entry.get("payload") or {}).get("params") or {}


def case_flood(server):
    set_config(server, "HTTP_FLOODPROTECTION=1", "SUBSCRIPTION_FLOODPROTECTION=1", 'FLOODPROTECTION_LOG_INTERVAL="PT2S"')
    serve(server, check_flood_limits)


STORM_CONNECTS = 3000
STORM_SECONDS = 120


def refused_connect(port):
    """One connection with one request: true when the server refused it with 463 and closed it."""
    received = b""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as connection:
        try:
            connection.sendall(b"GET /storm HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            while True:
                chunk = connection.recv(4096)
                if not chunk:
                    break
                received += chunk
        except (BrokenPipeError, ConnectionResetError):
            pass
    return received.startswith(b"HTTP/1.1 463")


async def check_reconnect_storm(server):
    """While the one web session that MAXSESSIONS allows is held, one client reconnects without pause: every
    connection is refused with ERROR_BUSY and ends with SESSION_ERROR_CLOSE, and the event log gets one entry of
    each per log interval (3 s) with the count of refusals it stands for, not one per connection."""
    holder = await connect(server)
    await holder.write("MAXSESSIONS", 1)
    # The connections take the new limit once its commit has been applied.
    deadline = time.monotonic() + PATIENCE_SECONDS
    while not await asyncio.to_thread(refused_connect, server.port):
        require(time.monotonic() < deadline, "MAXSESSIONS 1 refused no connection for %d s" % PATIENCE_SECONDS)
    started = time.monotonic()
    refusals = 1
    while refusals < STORM_CONNECTS and time.monotonic() - started < STORM_SECONDS:
        require(await asyncio.to_thread(refused_connect, server.port), "connection %d was not refused" % refusals)
        refusals += 1
    storm_seconds = time.monotonic() - started
    await holder.write("MAXSESSIONS", 1000)
    most_entries = int(storm_seconds / 3) + 2
    deadline = time.monotonic() + PATIENCE_SECONDS
    while True:
        counts = {}
        entry_counts = {}
        for name in ("ERROR_BUSY", "SESSION_ERROR_CLOSE"):
            # The storm's client is the only one, so every entry of the name is one of its.
            entries = await holder.events(name)
            require(len(entries) <= most_entries, "%d %s entries (the first %r) for %d refusals in %.1f s" % (
                len(entries), name, entries[:1], refusals, storm_seconds))
            require(all(entry_parameters(entry).get("client") == "127.0.0.1" for entry in entries),
                    "%s entries that do not name the client: %r" % (name, entries))
            counts[name] = sum(entry_parameters(entry).get("count", 0) for entry in entries)
            entry_counts[name] = len(entries)
        if all(count == refusals for count in counts.values()):
            print("%d connections refused in %.1f s; entries per name: %r" % (refusals, storm_seconds, entry_counts))
            break
        require(time.monotonic() < deadline, "the entries count %r of %d refusals" % (counts, refusals))
        await asyncio.sleep(0.5)
    await holder.connection.close()


def case_storm(server):
    set_config(server, 'FLOODPROTECTION_LOG_INTERVAL="PT3S"')
    serve(server, check_reconnect_storm)


# ---- A burst of large messages against the budget of received bytes

MIB = 1 << 20
RECEIVE_BUDGET = 64 * MIB
BURST_CONNECTIONS = 40
BURST_MESSAGE = 15 * MIB
# Larger than the budget, smaller than MAXREQUESTSIZE: only the budget refuses it.
REFUSED_MESSAGE = 80 * MIB
MAX_REQUEST = 100 * MIB
BURST_SECONDS = 300
# A refusal comes before any payload is read.
REFUSAL_SECONDS = 60
# What the server may hold beyond its start during the burst besides the budget (the allocator's own, the
# connections' read-ahead buffers, the copies a command makes of its value), and what it must have given back
# afterwards. Without the budget holding each message until its answer is written, the 40 messages (their
# texts, decoded trees and answers) took 740 MB.
PEAK_SLACK = 160 * MIB
RETURN_SLACK = 50 * MIB
CLOSE_TOO_LARGE = 4413
# With these the sanitizer's allocator hands freed memory back at once instead of keeping it in quarantine,
# so that its resident memory follows what the server holds (with the shadow of each byte, an eighth more).
SANITIZER_MEMORY_OPTIONS = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_ms=100"


def memory_status(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise Failure("no %s for process %d" % (field, pid))


def resident_bytes(pid):
    return memory_status(pid, "VmRSS")


def reset_peak(pid):
    """Makes the kernel's peak of resident memory (VmHWM) start again from now."""
    with open("/proc/%d/clear_refs" % pid, "w") as clear:
        clear.write("5")


def is_sanitized(pid):
    with open("/proc/%d/maps" % pid) as maps:
        return "libasan" in maps.read()


class RawWebSocket:
    """A client that writes frames itself: a 15 MiB payload goes out from one shared buffer, masked with the
    zero key (which leaves it as it is), and a frame header can go out without its payload."""

    def __init__(self, port, timeout=BURST_SECONDS):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.socket.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
                             % port).encode())
        self.pending = b""
        while b"\r\n\r\n" not in self.pending:
            self.pending += self.receive()
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        require(head.startswith(b"HTTP/1.1 101"), "the upgrade was answered %r" % head[:200])

    def receive(self):
        data = self.socket.recv(1 << 20)
        if not data:
            raise Failure("the server closed the connection")
        return data

    def exact(self, count):
        parts = [self.pending]
        have = len(self.pending)
        while have < count:
            data = self.receive()
            parts.append(data)
            have += len(data)
        joined = b"".join(parts)
        data, self.pending = joined[:count], joined[count:]
        return data

    @staticmethod
    def header(opcode, length):
        if length < 126:
            size = bytes([0x80 | length])
        elif length < 65536:
            size = bytes([0x80 | 126]) + length.to_bytes(2, "big")
        else:
            size = bytes([0x80 | 127]) + length.to_bytes(8, "big")
        return bytes([0x80 | opcode]) + size + b"\0\0\0\0"

    def send_text(self, payload):
        self.socket.sendall(self.header(1, len(payload)))
        self.socket.sendall(payload)

    def next_message(self):
        """(opcode, payload) of the next text or close frame; pings are answered on the way."""
        while True:
            first, second = self.exact(2)
            length = second & 0x7F
            if length == 126:
                length = int.from_bytes(self.exact(2), "big")
            elif length == 127:
                length = int.from_bytes(self.exact(8), "big")
            payload = self.exact(length)
            opcode = first & 0x0F
            if opcode == 9:
                self.socket.sendall(self.header(10, len(payload)) + payload)
            elif opcode in (1, 8):
                return opcode, payload

    def close(self):
        self.socket.close()


def expect_close_too_large(client, what):
    opcode, payload = client.next_message()
    code = int.from_bytes(payload[:2], "big") if opcode == 8 and len(payload) >= 2 else None
    require(code == CLOSE_TOO_LARGE, "%s was answered with opcode %d, code %s: %r" % (what, opcode, code, payload[:200]))


def burst_request(size):
    """A request of `size` bytes that reads the project name with customer data, which its answer carries back:
    the server holds the text, its decoded tree and an answer of the same size in turn."""
    frame = '{"requestType":"ReadWrite","id":1,"commands":[{"symbol":"%s","customerData":"%%s"}]}' % PROJECT_NAME_SYMBOL
    return (frame % ("x" * (size - len(frame) + 2))).encode()


def burst_client(port, payload, answers, errors):
    try:
        client = RawWebSocket(port)
        try:
            client.send_text(payload)
            opcode, answer = client.next_message()
            require(opcode == 1, "a burst message was answered with opcode %d: %r" % (opcode, answer[:200]))
            require(b'"readValue":"%s"' % PROJECT_NAME.encode() in answer and len(answer) > len(payload) - 1024,
                    "a burst message was answered %r" % answer[:300])
            answers.append(time.monotonic())
        finally:
            client.close()
    except (Failure, OSError) as failure:
        errors.append("%s: %s" % (type(failure).__name__, failure))


def case_memory(server):
    """A message larger than the receive budget is refused before it is read. 40 clients sending 15 MiB
    requests at once with a budget of 64 MiB are all answered, while the resident memory of the server grows by
    no more than the budget and PEAK_SLACK (the messages are held to the budget, each from its first byte until
    its answer is written), a small request is answered while they wait, and the memory goes back afterwards.
    Under the sanitizers the server runs without the allocator's quarantine, so that its peak can be measured;
    what it gives back afterwards is measured only without them."""
    import websockets  # noqa: F401

    set_project_name(server, PROJECT_NAME)
    # A short keep-alive: a connection held back for the budget outlives many rounds of pings unanswered, as
    # the server does not read it meanwhile.
    set_config(server, "MAXRECEIVEMEMORY=%d" % RECEIVE_BUDGET, "MAXREQUESTSIZE=%d" % MAX_REQUEST, "KEEP_ALIVE=\"PT1S\"")
    environment = dict(os.environ)
    environment["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), SANITIZER_MEMORY_OPTIONS]))
    server.start(environment=environment)
    pid = server.process.pid
    asyncio.run(read_project_name(server))

    # A message larger than the whole budget can never be taken: the frame header alone is refused with the
    # close code of a message too large, and a body of that length with 413, before any of it is read.
    refused = RawWebSocket(server.port, REFUSAL_SECONDS)
    try:
        refused.socket.sendall(RawWebSocket.header(1, REFUSED_MESSAGE))
        expect_close_too_large(refused, "a frame larger than the budget")
    finally:
        refused.close()
    with socket.create_connection(("127.0.0.1", server.port), timeout=REFUSAL_SECONDS) as body:
        body.sendall(("POST / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n\r\n"
                      % (server.port, REFUSED_MESSAGE)).encode())
        status = body.recv(4096).split(b"\r\n", 1)[0]
        require(status.startswith(b"HTTP/1.1 413"), "a body larger than the budget was answered %r" % status)

    payload = burst_request(BURST_MESSAGE)
    answers, errors = [], []
    threads = [threading.Thread(target=burst_client, args=(server.port, payload, answers, errors))
               for _ in range(BURST_CONNECTIONS)]
    start = resident_bytes(pid)
    reset_peak(pid)
    peak = [start]
    sampling = threading.Event()

    def sample():
        while not sampling.is_set():
            peak[0] = max(peak[0], resident_bytes(pid))
            time.sleep(0.02)

    sampler = threading.Thread(target=sample)
    sampler.start()
    burst_started = time.monotonic()
    try:
        for thread in threads:
            thread.start()
        # While the burst is under way a small request is answered: it needs nothing of the budget.
        started = time.monotonic()
        asyncio.run(read_project_name(server))
        control_answered = time.monotonic()
        for thread in threads:
            thread.join(BURST_SECONDS)
            require(not thread.is_alive(), "a burst client is still waiting after %d s" % BURST_SECONDS)
    finally:
        sampling.set()
        sampler.join()
    require(not errors, "burst clients failed: %s" % "; ".join(errors[:5]))
    require(len(answers) == BURST_CONNECTIONS, "%d of %d burst messages answered" % (len(answers), BURST_CONNECTIONS))
    print("%d messages of %d MiB answered in %.1f s; a control request during the burst in %.3f s"
          % (BURST_CONNECTIONS, BURST_MESSAGE // MIB, time.monotonic() - burst_started, control_answered - started))
    require(control_answered < max(answers), "the small request waited for the burst to end")

    peak[0] = max(peak[0], memory_status(pid, "VmHWM"))
    print("resident memory%s: %d MiB at the start, %d MiB at the peak" % (
        " (sanitized, without quarantine)" if is_sanitized(pid) else "", start // MIB, peak[0] // MIB))
    require(peak[0] - start <= RECEIVE_BUDGET + PEAK_SLACK,
            "the burst raised the resident memory from %d to %d MiB" % (start // MIB, peak[0] // MIB))
    if is_sanitized(pid):
        # The peak is sound without the quarantine (the fault it catches raised it by 410 MiB there too), but
        # the sanitizer's allocator keeps part of the pages it once held after the burst, as glibc does not.
        print("the memory given back is not checked: the sanitizer's allocator keeps pages it once held")
        code = server.stop()
        require(code == 0, "the server exited with %d after SIGTERM" % code)
        return
    deadline = time.monotonic() + BURST_SECONDS
    resident = resident_bytes(pid)
    while resident - start > RETURN_SLACK and time.monotonic() < deadline:
        time.sleep(0.2)
        resident = resident_bytes(pid)
    print("resident memory after the burst: %d MiB" % (resident // MIB))
    require(resident - start <= RETURN_SLACK,
            "the resident memory stays at %d MiB after the burst (%d MiB at the start)"
            % (resident // MIB, start // MIB))
    code = server.stop()
    require(code == 0, "the server exited with %d after SIGTERM" % code)


def listeners_on(address):
    """The listening TCP sockets of this network namespace on the IPv4 address."""
    wanted = "%08X" % int.from_bytes(socket.inet_aton(address), "little")
    with open("/proc/net/tcp") as table:
        rows = [line.split() for line in table.read().splitlines()[1:]]
    return sum(1 for row in rows if row[3] == "0A" and row[1].split(":")[0] == wanted)


def connects_from_other_machine(port):
    try:
        with socket.create_connection((SERVER_ADDRESS, port), timeout=5, source_address=(CLIENT_ADDRESS, 0)):
            return True
    except OSError:
        return False


def wait_until(condition, text, seconds=START_SECONDS):
    deadline = time.monotonic() + seconds
    while not condition():
        require(time.monotonic() < deadline, text)
        time.sleep(0.2)


async def exchange_from(host, port, request, source=None):
    """The one command of the answer to a request sent over a WebSocket, from the source address when given."""
    import websockets

    sock = None
    if source is not None:
        sock = socket.create_connection((host, port), timeout=30, source_address=(source, 0))
    async with websockets.connect("ws://%s:%d/" % (host, port), sock=sock, open_timeout=30) as connection:
        await connection.send(json.dumps(request))
        answer = json.loads(await asyncio.wait_for(connection.recv(), 30))
    commands = answer.get("commands") or []
    require(len(commands) == 1, "the answer holds no command: %r" % answer)
    return commands[0]


def ask(server, request, source=None):
    host = "127.0.0.1" if source is None else SERVER_ADDRESS
    return asyncio.run(exchange_from(host, server.port, request, source))


def ask_commands(server, request):
    """All commands of the answer to one request, sent over a WebSocket of 127.0.0.1."""
    import websockets

    async def exchange_all():
        async with websockets.connect("ws://127.0.0.1:%d/" % server.port, open_timeout=30,
                                      max_size=None) as connection:
            await connection.send(json.dumps(request))
            return json.loads(await asyncio.wait_for(connection.recv(), 30))

    return asyncio.run(exchange_all()).get("commands") or []


def endpoint_hint_names(server, url):
    """Whether an active ENDPOINT_NOT_STARTED_HINT alarm that the event list holds names the endpoint."""
    listed = ask(server, LIST_EVENTS).get("readValue") or []
    for event in listed:
        payload = event.get("payload") or {}
        if event.get("name") == "CONFIGURATION_HINT" and payload.get("name") == "ENDPOINT_NOT_STARTED_HINT":
            if url in str((payload.get("params") or {}).get("0", "")):
                return True
    return False


def start_holding_back(server):
    """A first start without an administrator password: loopback serves, the other address waits and says so."""
    server.start(ENDPOINTS, ["--requireAuth=1"])
    line = WAITING_LINE % server.port
    wait_until(lambda: line in server.console(), "the console never named the waiting endpoint:\n" + server.output())
    require(server.console().count(line) == 1, "the waiting endpoint was named more than once")
    require(listeners_on(SERVER_ADDRESS) == 0, "a listener on %s before the password" % SERVER_ADDRESS)
    require(not connects_from_other_machine(server.port), "another machine connected before the password")
    url = "http://%s:%d" % (SERVER_ADDRESS, server.port)
    wait_until(lambda: endpoint_hint_names(server, url), "no ENDPOINT_NOT_STARTED_HINT names " + url)


def check_served_after_password(server):
    """The other machine reaches the server and must log in; the local client need not; the administrator's
    record is the administrator's alone."""
    require(listeners_on(SERVER_ADDRESS) == 1, "%d listeners on %s" % (listeners_on(SERVER_ADDRESS), SERVER_ADDRESS))
    remote = ask(server, READ_PROJECT_NAME, CLIENT_ADDRESS)
    require((remote.get("error") or {}).get("code") == INSUFFICIENT_ACCESS and "readValue" not in remote,
            "a client of another machine read without logging in: %r" % remote)
    local = ask(server, READ_PROJECT_NAME)
    require("error" not in local and "readValue" in local, "the local client's read failed: %r" % local)
    again = ask(server, ADD_ADMINISTRATOR)
    require((again.get("error") or {}).get("code") == INSUFFICIENT_ACCESS and
            (again.get("error") or {}).get("reason") == ADMIN_RULE,
            "a local client replaced the administrator's password: %r" % again)


def check_password_kept_nowhere(server):
    secret = ADMIN_PASSWORD.encode()
    for folder, _, names in os.walk(server.work):
        for name in names:
            with open(os.path.join(folder, name), "rb") as file:
                require(secret not in file.read(), "the password stands in " + os.path.join(folder, name))


def stop_cleanly(server):
    code = server.stop()
    require(code == 0, "the server exited with %d after SIGTERM" % code)
    server.check_lock_released()


def case_admin_option(server):
    start_holding_back(server)
    stop_cleanly(server)

    code, out, err = server.run_once("--initializeAdminPassword=" + ADMIN_PASSWORD)
    require(code == 0, "--initializeAdminPassword exited with %d\n%s%s" % (code, out, err))
    require("Password initialized" in out.splitlines(), "--initializeAdminPassword printed %r" % out)
    server.check_lock_released()

    server.start(ENDPOINTS, ["--requireAuth=1"])
    wait_until(lambda: connects_from_other_machine(server.port),
               "no listener on %s after the password:\n%s" % (SERVER_ADDRESS, server.output()))
    require(not any("is not started" in line for line in server.console()), "an endpoint still waits")
    check_served_after_password(server)
    stop_cleanly(server)
    check_password_kept_nowhere(server)


INVALID_METHOD = 515
# The built-in commands by the access their symbols give: those that change the server, its users, files or
# sessions, or show other sessions, are for administrators (0); everything else is open (3), and the guests get
# the few a client needs before it has logged in, the reading of their own settings (1) and the file listing.
ADMIN_COMMANDS = ("AddOrChangeUser", "AddSymbol", "AddSymbols", "AddToConfiguration", "Copy", "CreateEvent",
                  "Delete", "DeleteConfiguration", "ForceLogout", "Import", "ListActiveSessions", "RefreshDefinitions",
                  "Remove", "RemoveFromConfiguration", "RemoveUnusedDefinitions", "RemoveUser", "Rename",
                  "RenameConfiguration", "Restart", "SetConfiguration", "Shutdown", "Upload")
GUEST_COMMANDS = ("DefaultAuthExtension", "GetCurrentUser", "GetServerInformation", "Heartbeat", "IsAuthRequired",
                  "ListDomains", "LocalizeText", "Login", "Logout", "SetLocale")
GUEST_GRANTS = dict({name: 3 for name in GUEST_COMMANDS}, ChangeUserSettings=1, ListFiles=3)
OPEN_COMMANDS = GUEST_COMMANDS + (
    "ChangeUserSettings", "ConfirmAlarm", "DefaultUserGroup", "Diagnostics", "Export", "GetConfiguration",
    "GetDefinitions", "GetFileInformation", "GetSchema", "GetSymbolAccess", "IsSymbolOutdated",
    "ListConfigurations", "ListEvents", "ListFiles", "ListInternalSymbols",
    "ListOutdatedSymbols", "ListSymbolNames", "ListSymbols", "ListUserGroups", "ListUserNames", "ListUsers",
    "SubscribeEvents", "Unsubscribe", "UnsubscribeEvents", "UpdateEventsSubscription")


async def commands_reachable(server):
    """A fresh server knows its built-in commands as symbols: commands without a write value and an
    administrators' command reach their handlers, SYMBOLS lists every command with its access, and the guests
    hold the commands of a client that has not logged in."""
    sent = [{"symbol": "GetCurrentUser"}, {"symbol": "IsAuthRequired"}, {"symbol": "AddSymbol", "writeValue": {}}]
    for command in await exchange(server, sent):
        code = (command.get("error") or {}).get("code")
        # Neither unknown nor refused by the symbol's own check of the (missing) argument.
        require(code not in (INVALID_METHOD, TYPE_MISMATCH), "%s never reached its handler: %r" %
                (command.get("symbol"), command))

    (symbols,) = await exchange(server, [{"symbol": "OrvixSrv.Config::SYMBOLS"}])
    listed = succeeded(symbols) or {}
    require(len(ADMIN_COMMANDS) + len(OPEN_COMMANDS) == 57, "the case lists %d commands" %
            (len(ADMIN_COMMANDS) + len(OPEN_COMMANDS)))
    for names, access in ((ADMIN_COMMANDS, 0), (OPEN_COMMANDS, 3)):
        for name in names:
            entry = listed.get(name) or {}
            require(entry.get("DOMAIN") == "OrvixSrv" and entry.get("MAPPING") == name and
                    entry.get("ACCESS") == access, "SYMBOLS lists %s as %r" % (name, entry))

    (guests,) = await exchange(server, [{"symbol": "OrvixSrv.Config::USERGROUPS::__SystemGuests::SYMBOLS"}])
    granted = succeeded(guests) or {}
    for name, access in GUEST_GRANTS.items():
        require(granted.get(name) == access, "the guests have %s at %r: %r" % (name, granted.get(name), granted))
    others = sorted(set(granted) & (set(ADMIN_COMMANDS) | set(OPEN_COMMANDS) - set(GUEST_GRANTS)))
    require(not others, "the guests were granted %s" % others)


def case_server_commands(server):
    server.start()
    events = events_once_started(server)
    failed = [entry_parameters(event) for event in events if event.get("name") == "ASYNC_CONFIG_ERROR"]
    require(not failed, "the start had configuration changes refused: %r" % failed)
    asyncio.run(commands_reachable(server))
    stop_cleanly(server)


def case_admin_add_user(server):
    start_holding_back(server)
    first = ask(server, ADD_ADMINISTRATOR)
    require("error" not in first, "the local client's first administrator password was refused: %r" % first)
    # No restart: the endpoint held back starts with the password.
    wait_until(lambda: connects_from_other_machine(server.port),
               "no listener on %s after the password:\n%s" % (SERVER_ADDRESS, server.output()))
    check_served_after_password(server)
    stop_cleanly(server)
    check_password_kept_nowhere(server)


# What the server refuses of its own configuration, whoever writes it: each write with the code and the reason a
# client gets.
REQUIRED_FIELD = 1540
INVALID_PATH = 279
SYMBOL_SCHEMA_MISSING = 514
MEMBERSHIP_PATH = "USERGROUPUSERS::OrvixUserManagement::__SystemAdministrator::USERGROUPUSERS_GROUPS"
MEMBERSHIP_TEXT = ("The user '__SystemAdministrator' must be a member of the user group '__SystemAdministrators'. "
                   "Add it in " + MEMBERSHIP_PATH + ".")
SESSION_STORAGE_TEXT = "SESSIONSTORAGE can only be written by the server."
# A configured symbol of the server's own, for a symbol table that lacks the server's configuration symbol.
OTHER_SYMBOL = {"DOMAIN": "OrvixSrv", "MAPPING": "Config::PROJECTNAME"}
REFUSED_WRITES = (
    ({"symbol": "OrvixSrv.Config::" + MEMBERSHIP_PATH, "writeValue": ["__SystemUsers"]},
     REQUIRED_FIELD, MEMBERSHIP_TEXT),
    ({"symbol": "OrvixSrv.Config::USERGROUPUSERS::OrvixUserManagement::__SystemGuest", "commandOptions": ["Delete"]},
     INVALID_PATH, None),
    # The walk asks about a replaced table before the entries it loses, so a table without the server's
    # configuration symbol is refused as that, naming the entry it lacks.
    ({"symbol": "OrvixSrv.Config::SYMBOLS", "writeValue": {"Other": OTHER_SYMBOL}, "commandOptions": ["Replace"]},
     SYMBOL_SCHEMA_MISSING, "SYMBOLS::OrvixSrv.Config"),
    ({"symbol": "OrvixSrv.Config::SESSIONSTORAGE::x", "writeValue": {"userName": "anna"}},
     INSUFFICIENT_ACCESS, SESSION_STORAGE_TEXT),
    # Null empties an entry as a deletion would: it is no way around the rule above.
    ({"symbol": "OrvixSrv.Config::SESSIONSTORAGE::x", "writeValue": None}, INSUFFICIENT_ACCESS, SESSION_STORAGE_TEXT),
)


def case_config_refusals(server):
    """A local client of a server with its default settings (no login needed, full access) is refused the writes
    that would take what the server needs; the configuration is as before, and an ordinary write still goes."""
    server.start()
    before = succeeded(ask(server, {"requestType": "ReadWrite", "commands": [{"symbol": "OrvixSrv.Config"}]}))
    for command, code, reason in REFUSED_WRITES:
        answer = ask(server, {"requestType": "ReadWrite", "commands": [command]})
        error = answer.get("error") or {}
        require(error.get("code") == code, "%r was answered %r" % (command, answer))
        if reason is not None:
            require(error.get("reason") == reason, "%r was refused for %r" % (command, error.get("reason")))
    after = succeeded(ask(server, {"requestType": "ReadWrite", "commands": [{"symbol": "OrvixSrv.Config"}]}))
    for key in ("USERGROUPUSERS", "SYMBOLS", "SESSIONSTORAGE"):
        require(after.get(key) == before.get(key), "%s changed from %r to %r" % (key, before.get(key), after.get(key)))

    written = ask(server, {"requestType": "ReadWrite", "commands": [
        {"symbol": "OrvixSrv.Config::PROJECTNAME", "writeValue": "Refusals"}]})
    succeeded(written)
    require(succeeded(ask(server, READ_PROJECT_NAME)) == "Refusals", "the accepted write does not read back")
    stop_cleanly(server)


# The hints a start raises and what raises them: a config.overwrite.json that holds JSON other than null, and
# the option --webserverDiagnostics. The endpoints given on the command line raise ENDPOINTS_OVERWRITTEN_HINT
# as they are committed, and the end of the start clears it.
START_HINTS = {"CONFIG_OVERWRITE_USED": 9, "WEBSERVER_DIAGNOSTICS_LOGGED_HINT": 6}
CLEARED_HINT = ("ENDPOINTS_OVERWRITTEN_HINT", 12)
SEVERITY_INFO = 1
CONFIRMATION_WAIT = 2
CONFIRMATION_RESET = 4


def hint_alarms(server):
    """The payloads of the CONFIGURATION_HINT alarms in the event list, by hint name."""
    listed = ask(server, LIST_EVENTS).get("readValue") or []
    return {(event.get("payload") or {}).get("name"): event.get("payload") or {} for event in listed
            if event.get("name") == "CONFIGURATION_HINT"}


def case_hints(server):
    """A start that causes configuration hints sends each as its CONFIGURATION_HINT alarm, with the hint's code
    as the alarm's id and its severity, and a hint it clears as the same alarm reset; the event log (an event
    listener of the server) holds them."""
    with open(os.path.join(server.work, "config.overwrite.json"), "w") as file:
        file.write("{}")
    server.start(options=["--webserverDiagnostics"])
    alarms = {}

    def all_sent():
        alarms.update(hint_alarms(server))
        cleared = alarms.get(CLEARED_HINT[0]) or {}
        return set(START_HINTS) <= set(alarms) and cleared.get("confirmationState") == CONFIRMATION_RESET

    wait_until(all_sent, "the event log never held the start's hints: %r\n%s" % (alarms, server.output()),
               PATIENCE_SECONDS)
    for name, code in START_HINTS.items():
        alarm = alarms[name]
        require(alarm.get("id") == code and alarm.get("severity") == SEVERITY_INFO and
                alarm.get("confirmationState") == CONFIRMATION_WAIT, "the hint %s was sent as %r" % (name, alarm))
    cleared = alarms[CLEARED_HINT[0]]
    require(cleared.get("id") == CLEARED_HINT[1] and cleared.get("severity") == SEVERITY_INFO and
            not cleared.get("isActive") and cleared.get("timeCleared"), "the cleared hint reads %r" % cleared)
    require("NO_VALID_AUTH_EXTENSION_HINT" not in alarms, "a start with its authentication extension raised %r"
            % alarms.get("NO_VALID_AUTH_EXTENSION_HINT"))
    stop_cleanly(server)


# SQLite's text for a write that finds no room; the logger's working directory is a small file system of its own
# (SMALL_DISK_CASES) that the case fills.
DISK_FULL = "database or disk is full"
def fill_disk(path):
    """Writes the file until the file system has no room left."""
    chunk = b"\0" * (1 << 20)
    with open(path, "wb", buffering=0) as file:
        for size in (len(chunk), 4096, 1):
            try:
                while True:
                    file.write(chunk[:size])
            except OSError as error:
                require(error.errno == errno.ENOSPC, "filling the disk failed: %s" % error)


async def logger_figures(client):
    answer = await client.ask("ReadWrite", [{"symbol": "OrvixSqliteLogger.Diagnostics"}])
    require(not errors_of(answer), "Diagnostics failed: %r" % answer)
    return (answer["commands"][0].get("readValue") or {}).get("allDomains") or {}


# Failed logins on the full disk, each from an address of its own, so that each is an entry of its own whatever
# the log makes of repeated failures from one address: some until the file has no room left in its pages and
# the logger holds events, then HELD_LOGINS more.
HELD_LOGINS = 20
FILLING_LOGINS = 5
LOGIN_SECONDS = 30


def held_user(index):
    return "held-user-%04d" % index


def logger_file_rows(server, sql, arguments=()):
    """Rows of the logger's file as another program reads it, without writing to it."""
    import sqlite3

    path = os.path.join(server.work, "logger.db")
    connection = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=PATIENCE_SECONDS)
    try:
        return connection.execute(sql, arguments).fetchall()
    finally:
        connection.close()


async def log_in(server, client):
    answer = await client.ask("ReadWrite", [{"symbol": "Login", "writeValue": {
        "userName": ADMINISTRATOR, "password": ADMIN_PASSWORD}}])
    require(not errors_of(answer), "the administrator's login failed: %r" % answer)


async def fail_logins(server, indices):
    for index in indices:
        async with connect_from(server, 1 + index) as connection:
            await connection.send(json.dumps({"requestType": "ReadWrite", "id": 1, "commands": [{
                "symbol": "Login", "writeValue": {"userName": held_user(index), "password": "not the password"}}]}))
            answer = json.loads(await asyncio.wait_for(connection.recv(), LOGIN_SECONDS))
            require(errors_of(answer), "the login of %s was answered %r" % (held_user(index), answer))


def failed_users(entries):
    """The users of our failed logins that the entries name, sorted."""
    return sorted(set(re.findall(r"held-user-[0-9]{4}", json.dumps(entries))))


class HeldLogins:
    """The administrator's client and the users whose failed logins were raised on the full disk."""

    def __init__(self, client, users):
        self.client = client
        self.users = users


async def hold_failed_logins(server):
    """Once the disk is full and the logger holds events, the failed logins of HELD_LOGINS users are listed with
    the logger's notice at once, while the file cannot take them."""
    client = await connect(server)
    await log_in(server, client)
    deadline = time.monotonic() + PATIENCE_SECONDS
    while not await client.events("START_SRV"):
        require(time.monotonic() < deadline, "the event list never held START_SRV")
        await asyncio.sleep(0.2)
    fill_disk(os.path.join(server.work, "filler"))
    # The file's pages have room for some rows more; failed logins fill it until the logger holds events.
    raised = 0
    deadline = time.monotonic() + LOAD_SECONDS
    while True:
        await fail_logins(server, range(raised, raised + FILLING_LOGINS))
        raised += FILLING_LOGINS
        figures = await logger_figures(client)
        if figures.get("numUnwrittenEvents", 0) > 0:
            break
        require(time.monotonic() < deadline, "the logger held no events on the full disk: %r" % figures)
    require(DISK_FULL in figures.get("lastWriteError", ""), "the logger's last error is %r" % figures)

    await fail_logins(server, range(raised, raised + HELD_LOGINS))
    raised += HELD_LOGINS
    users = [held_user(index) for index in range(raised)]
    deadline = time.monotonic() + PATIENCE_SECONDS
    while True:
        listed = failed_users(await client.events("AUTH_FAILED"))
        notices = await client.events("EVENTS_NOT_WRITTEN")
        if listed == users and notices:
            break
        require(time.monotonic() < deadline, "on the full disk ListEvents lists the failed logins of %r, not of %r, "
                "and the notices %r" % (listed, users, notices))
        await asyncio.sleep(0.2)
    require(len(notices) == 1 and DISK_FULL in json.dumps(notices[0]), "the full disk was told as %r" % notices)
    figures = await logger_figures(client)
    require(figures.get("numUnwrittenEvents", 0) > 0 and figures.get("numDroppedEvents") == 0,
            "while the failed logins were listed the figures were %r" % figures)
    in_file = failed_users(logger_file_rows(server, "SELECT data FROM msg_or_alarm_parameter"))
    print("on the full disk: %d failed logins and the notice listed, %d of them in the file, %d events held" % (
        len(listed), len(in_file), figures["numUnwrittenEvents"]))
    return HeldLogins(client, users)


async def written_once_the_disk_has_room(server, client):
    """Once the disk has room: the logger says so once, holds nothing, dropped nothing."""
    os.remove(os.path.join(server.work, "filler"))
    deadline = time.monotonic() + PATIENCE_SECONDS
    while True:
        failing = [entry_parameters(event) for event in await client.events("EVENTS_NOT_WRITTEN")]
        recovered = [entry_parameters(event) for event in await client.events("EVENTS_WRITTEN_AGAIN")]
        figures = await logger_figures(client)
        if failing and recovered and figures.get("numUnwrittenEvents") == 0:
            break
        require(time.monotonic() < deadline, "the logger told the episode as %r %r with %r" % (failing, recovered,
                                                                                            figures))
        await asyncio.sleep(0.5)
    require(figures.get("numDroppedEvents") == 0, "after the disk had room the figures are %r" % figures)
    require(len(failing) == 1 and len(recovered) == 1 and str(recovered[0].get("2")) == "0",
            "the episode was told as %r then %r" % (failing, recovered))
    print("told %r then %r" % (failing[0], recovered[0]))


def check_written_once(server, users):
    """The stopped server's file holds the failed login of each user and the notice, each once."""
    found = sorted(failed_users(data) for (data,) in logger_file_rows(
        server, "SELECT data FROM msg_or_alarm_parameter JOIN event_with_msg_or_alarm_as_payload USING (id) "
        "WHERE payloadName = 'AUTH_FAILED' AND name = 'userName'"))
    require(found == [[user] for user in users], "the file holds the failed logins of %r, not once each of %r" %
            (found, users))
    notices = logger_file_rows(server, "SELECT COUNT(*) FROM event_with_msg_or_alarm_as_payload WHERE payloadName = "
                               "'EVENTS_NOT_WRITTEN'")[0][0]
    require(notices == 1, "the file holds the notice %d times" % notices)
    rows = logger_file_rows(server, "SELECT COUNT(*), COUNT(DISTINCT id) FROM event_with_msg_or_alarm_as_payload")[0]
    counted = logger_file_rows(server, "SELECT value FROM state_variables WHERE name = 'current_log_entry'")[0][0]
    require(rows[0] == rows[1] == counted, "the file's rows %r and its count %d" % (rows, counted))


async def logger_on_full_disk(server, while_full=None):
    """The failed logins held and listed on the full disk, then written once it has room; `while_full`, when
    given, is awaited with the server and the held logins while the disk is still full."""
    held = await hold_failed_logins(server)
    if while_full is not None:
        await while_full(server, held)
    await written_once_the_disk_has_room(server, held.client)
    await held.client.connection.close()
    stop_cleanly(server)
    check_written_once(server, held.users)


def start_requiring_logins(server, *settings):
    """The administrator gets a password, then the server serves with a login required of every client."""
    code, out, err = server.run_once("--initializeAdminPassword=" + ADMIN_PASSWORD)
    require(code == 0, "--initializeAdminPassword exited with %d\n%s%s" % (code, out, err))
    set_config(server, *settings)
    server.start(options=["--requireAuth=2"])


def case_logger_full_disk(server, while_full=None, settings=()):
    """While the disk is full the logger keeps the events in memory and lists them at once: failed logins from
    addresses of their own and its notice EVENTS_NOT_WRITTEN with SQLite's reason, with the Diagnostics figures
    showing them held; once the disk has room again it says so once, drops none, and the stopped server's file
    holds each of them once."""
    start_requiring_logins(server, *settings)
    asyncio.run(logger_on_full_disk(server, while_full))


def in_own_namespace(arguments, kind="-rn", what="network", script=__file__):
    """Runs the script (this one unless named) again inside a user namespace and a network (or, with "-rm",
    mount) namespace; its result, or SKIPPED when none can be made."""
    try:
        probe = subprocess.run(["unshare", kind, "true"], capture_output=True, text=True)
        reason = probe.stderr.strip() if probe.returncode != 0 else None
    except OSError as error:
        reason = str(error)
    if reason is not None:
        print("SKIPPED: no %s namespace can be made here (unshare %s: %s)" % (what, kind, reason))
        return SKIPPED
    environment = dict(os.environ, **{NAMESPACE_MARK: "1"})
    return subprocess.run(["unshare", kind, sys.executable, os.path.abspath(script)] + arguments,
                          env=environment).returncode


def make_links(commands=None, what="veth pair"):
    for command in NAMESPACE_LINKS if commands is None else commands:
        try:
            done = subprocess.run(command, capture_output=True, text=True)
            reason = done.stderr.strip() if done.returncode != 0 else None
        except OSError as error:
            reason = str(error)
        if reason is not None:
            print("SKIPPED: the namespace's %s cannot be made (%s: %s)" % (what, " ".join(command), reason))
            return False
    return True


# How a connection ends when its listener stops: 4000 + the server's status 200, and the text.
LISTENER_STOPPED = (4200, "Server shutting down")


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            return True
    except OSError:
        return False


async def endpoint_writes(server):
    """Clients write ENDPOINTS over the connection of one listener: a list that keeps that listener leaves the
    connection open and answers on it, wherever the endpoint moves in the list; a list without it answers the
    write before the connection closes; connections of a listener that stays are never touched."""
    import websockets

    kept = "http://127.0.0.1:%d" % server.port
    other_port = free_port()
    other = "http://127.0.0.1:%d" % other_port

    async def open_on(port):
        return Client(await websockets.connect("ws://127.0.0.1:%d/" % port, open_timeout=30, max_size=None))

    async def check_reads(client, where):
        answer = await client.ask("ReadWrite", PROJECT_NAME_READ["commands"])
        require(not errors_of(answer) and answer["commands"][0].get("readValue") == PROJECT_NAME,
                "the read on %s was answered %r" % (where, answer))

    async def write_endpoints(client, endpoints, where):
        # Replace: the list becomes this one; a plain write of a shorter list would keep the elements behind it.
        write = {"symbol": "OrvixSrv.Config::ENDPOINTS", "writeValue": endpoints, "commandOptions": ["Replace"]}
        try:
            answer = await client.ask("ReadWrite", [write])
        except websockets.exceptions.ConnectionClosed as closed:
            raise Failure("the write of %r on %s was not answered: the connection closed with %s %r"
                          % (endpoints, where, closed.code, closed.reason))
        require(not errors_of(answer), "the write of %r on %s failed: %r" % (endpoints, where, answer))

    async def check_closed_by_stop(client, where):
        try:
            await asyncio.wait_for(client.connection.wait_closed(), PATIENCE_SECONDS)
        except asyncio.TimeoutError:
            raise Failure("the connection on %s stayed open for %d s after its endpoint was taken off"
                          % (where, PATIENCE_SECONDS))
        ended = (client.connection.close_code, client.connection.close_reason)
        require(ended == LISTENER_STOPPED, "the connection on %s ended with %r" % (where, ended))
        wait_until(lambda: not accepts(other_port), "%s still accepts after it was taken off" % where,
                   PATIENCE_SECONDS)

    writer = await open_on(server.port)
    clients = [writer]
    try:
        # Another endpoint added in front of the writer's.
        await write_endpoints(writer, [other, kept], kept)
        await check_reads(writer, "the writer's connection after an endpoint was added")
        watcher = await open_on(other_port)
        clients.append(watcher)
        await check_reads(watcher, "the added endpoint")

        # The writer's endpoint moves up as the other goes (the change names the position it left as deleted).
        await write_endpoints(writer, [kept], kept)
        await check_reads(writer, "the writer's connection after the other endpoint was taken off")
        await check_closed_by_stop(watcher, other)

        # A writer on the endpoint it takes off: answered first, then closed; the kept listener's client is not.
        await write_endpoints(writer, [kept, other], kept)
        leaver = await open_on(other_port)
        clients.append(leaver)
        await write_endpoints(leaver, [kept], other)
        await check_closed_by_stop(leaver, other)
        await check_reads(writer, "the kept endpoint's connection after the other endpoint stopped")
    finally:
        for client in clients:
            await client.connection.close()


SEVERITY_ERROR = 3


def server_config_command(key, value=None):
    command = {"symbol": "OrvixSrv.Config::" + key}
    if value is not None:
        command["writeValue"] = value
    return {"requestType": "ReadWrite", "commands": [command]}


def case_endpoint_hints(server):
    """A group other than the administrators that may write raises USERGROUP_IS_ADMIN with its name once the
    user groups are written; the settings whose hints are evaluated when they change are written without
    error; an endpoint list without HTTP and an unsafe origin pattern are refused."""
    set_project_name(server, PROJECT_NAME)
    server.start()
    groups = succeeded(ask(server, server_config_command("USERGROUPS")))
    require(isinstance(groups, dict) and "__SystemAdministrators" in groups, "USERGROUPS reads %r" % groups)
    # The built-in groups that may write would be named first.
    for name, group in groups.items():
        if name != "__SystemAdministrators":
            group["SYMBOLACCESS"] = min(group.get("SYMBOLACCESS", 0), 1)
    groups["ops"] = {"ENABLED": True, "SYMBOLACCESS": 3}
    succeeded(ask(server, server_config_command("USERGROUPS", groups)))
    alarms = {}

    def admin_hint_sent():
        alarms.update(hint_alarms(server))
        return "USERGROUP_IS_ADMIN" in alarms

    wait_until(admin_hint_sent, "the event log never held USERGROUP_IS_ADMIN: %r" % alarms, PATIENCE_SECONDS)
    alarm = alarms["USERGROUP_IS_ADMIN"]
    require(alarm.get("id") == 3 and alarm.get("severity") == SEVERITY_ERROR and
            alarm.get("confirmationState") == CONFIRMATION_WAIT and (alarm.get("params") or {}).get("0") == "ops",
            "USERGROUP_IS_ADMIN was sent as %r" % alarm)

    for key, value in (("REQUIREAUTH", 1), ("AUTO_LOGINUSER", ""), ("DEFAULTAUTHEXTENSION", "OrvixUserManagement")):
        succeeded(ask(server, server_config_command(key, value)))
    # Settings the checks before a change refuse, with their codes and texts.
    refusals = (("ENDPOINTS", ["https://127.0.0.1:%d" % server.port], 288, "HTTP endpoint required"),
                ("ALLOWED_ORIGINS", ["("], 269,
                 "The regular expression '(' is not an ECMAScript-compliant regular expression: "))
    for key, value, code, text in refusals:
        error = ask(server, server_config_command(key, value)).get("error") or {}
        require(error.get("code") == code and (error.get("reason") or "").startswith(text), "%s: %r" % (key, error))
    stop_cleanly(server)


# A command's symbol options are its configured symbol's OPTIONS: a symbol of GetDefinitions that has some.
DEFINITIONS_SYMBOL = {"DOMAIN": "OrvixSrv", "MAPPING": "GetDefinitions", "ACCESS": 3, "OPTIONS": {"x": 1}}
DEFINITIONS_OF_SERVER = {"symbol": "Definitions", "writeValue": {"type": "server"}}


def symbol_version(command):
    version = (command.get("symbolOptions") or {}).get("symbolVersion")
    require(isinstance(version, int) and not isinstance(version, bool), "no store version in %r" % command)
    return version


def case_definitions(server):
    """GetDefinitions answers the server's definitions with the store version in the symbol options its symbol
    gives, the shared namespace as the general definitions shipped beside the program, and a request without a
    namespace with 269; a subscription is answered again once a definition is added, with a higher version."""
    server.start(options=["--requireAuth=0"])
    asyncio.run(definitions_answers(server))
    asyncio.run(definitions_subscription(server))
    stop_cleanly(server)


async def definitions_answers(server):
    succeeded((await exchange(server, [{"symbol": "OrvixSrv.Config::SYMBOLS::Definitions",
                                        "writeValue": DEFINITIONS_SYMBOL}]))[0])
    own, general, missing, plain = await exchange(server, [
        DEFINITIONS_OF_SERVER, {"symbol": "Definitions", "writeValue": {"type": "general"}},
        {"symbol": "Definitions", "writeValue": {}}, {"symbol": "GetDefinitions", "writeValue": {"type": "server"}}])
    definitions = (succeeded(own) or {}).get("definitions")
    require(isinstance(definitions, dict) and "extension" in definitions,
            "the server's definitions were answered as %r" % own)
    symbol_version(own)
    require(own["symbolOptions"].get("x") == 1, "the symbol's own options were lost: %r" % own)
    # The shared namespace is the file the server ships beside its program.
    int16 = ((succeeded(general) or {}).get("definitions") or {}).get("INT16") or {}
    require(int16.get("minimum") == -32768 and int16.get("maximum") == 32767,
            "the shared namespace was answered as %r" % general)
    symbol_version(general)
    require((missing.get("error") or {}).get("code") == INVALID_PARAMETER, "no namespace was answered %r" % missing)
    # The built-in symbol has no options: the version is written into none.
    require("definitions" in (succeeded(plain) or {}) and "symbolOptions" not in plain,
            "the built-in symbol was answered %r" % plain)


async def definitions_subscription(server):
    """An unchanged run of the subscription sends its GetDefinitions command no more: a polled command beside it
    shows each run. Once a definition is added, the next run sends the new definitions with a higher version."""
    import websockets

    commands = [DEFINITIONS_OF_SERVER, {"symbol": PROJECT_NAME_SYMBOL, "commandOptions": ["Poll"]}]
    subscription = {"requestType": "Subscription", "intervalTime": 200, "id": 1, "commands": commands}
    async with websockets.connect("ws://127.0.0.1:%d/" % server.port, open_timeout=30, max_size=None) as connection:
        async def next_run():
            while True:
                answer = json.loads(await asyncio.wait_for(connection.recv(), PATIENCE_SECONDS))
                if answer.get("id") == 1:
                    return {command.get("symbol"): command for command in answer.get("commands") or []}
                require(answer.get("id") == 2 and not errors_of(answer), "the definition was not written: %r" % answer)

        await connection.send(json.dumps(subscription))
        first = (await next_run()).get("Definitions") or {}
        before = symbol_version(first)
        require("MyNsPoint" not in json.dumps(succeeded(first)), "the new definition is there already: %r" % first)
        for _ in range(3):
            quiet = await next_run()
            require(PROJECT_NAME_SYMBOL in quiet and "Definitions" not in quiet,
                    "an unchanged run was answered with %r" % quiet)

        writes = [{"symbol": "OrvixSrv.Config::DEFINITIONS::MyNs", "writeValue": {}},
                  {"symbol": "OrvixSrv.Config::DEFINITIONS::MyNs::MyNsPoint", "writeValue": {"type": "object"}}]
        await connection.send(json.dumps({"requestType": "ReadWrite", "id": 2, "commands": writes}))
        # Each write may change the store: every run that sends the definitions again has a higher version.
        deadline = time.monotonic() + PATIENCE_SECONDS
        last = before
        while True:
            require(time.monotonic() < deadline, "no run answered the new definition in %d s" % PATIENCE_SECONDS)
            changed = (await next_run()).get("Definitions")
            if changed is None:
                continue
            version = symbol_version(changed)
            require(version > last, "the definitions were sent again at version %d after %d" % (version, last))
            last = version
            if any("MyNsPoint" in name for name in (succeeded(changed) or {}).get("definitions") or {}):
                break


def case_endpoints(server):
    set_project_name(server, PROJECT_NAME)
    serve(server, endpoint_writes)


INVALID_SYMBOL = 293
INVALID_SUBSYMBOL = 512
SYMBOL_NOT_MAPPED = 513
# A symbol whose value the server keeps itself, with an object schema.
SCHEMA_TANK = {"DOMAIN": "OrvixSrv", "MAPPING": "Tank", "USEMAPPING": False,
               "SCHEMA": {"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "string"}},
                          "default": {"a": 1, "b": "x"}}}


def get_schema(write_value, **members):
    return dict({"symbol": "GetSchema", "writeValue": write_value}, **members)


async def schema_answers(server):
    (written,) = await exchange(server, [{"symbol": "OrvixSrv.Config::SYMBOLS::Tank", "writeValue": SCHEMA_TANK}])
    succeeded(written)

    member, whole, first, second, versions, definition = await exchange(server, [
        get_schema({"symbol": "Tank::a"}),
        get_schema({"symbol": "Tank"}),
        get_schema({"symbol": "Tank"}, version=1),
        get_schema({"symbol": "Tank"}, version=2),
        get_schema({"symbol": "Tank", "resolve": "AllVersions"}),
        get_schema({"symbol": "orvix:server#/definitions/extension/NAME"}),
    ])
    require((succeeded(member) or {}).get("type") == "integer", "Tank::a has the schema %r" % member)
    schema = succeeded(whole) or {}
    require(schema.get("type") == "object" and set(schema.get("properties") or {}) == {"a", "b"},
            "Tank has the schema %r" % whole)
    require("visibility" not in (succeeded(first) or {}), "command version 1 was shown a visibility: %r" % first)
    require((succeeded(second) or {}).get("visibility") == "AlwaysShow",
            "command version 2 was shown the visibility of %r" % second)
    # A symbol without versions of its own has the first.
    by_version = succeeded(versions) or {}
    require(list(by_version) == ["1.0"] and by_version["1.0"].get("type") == "object",
            "all versions of Tank are %r" % versions)
    require((succeeded(definition) or {}).get("type") == "string", "the extension's NAME has the schema %r" %
            definition)

    refusals = [
        ({"symbol": "Nope"}, SYMBOL_NOT_MAPPED, ""),
        ({}, INVALID_PARAMETER, ""),
        ({"symbol": "orvix:server#/definitions/nosuch"}, INVALID_SYMBOL, ""),
        # An extension entry takes further members, but a text has none.
        ({"symbol": "orvix:server#/definitions/extension/NAME/NOPE"}, INVALID_SUBSYMBOL,
         "Unable to resolve the schema for 'NOPE'."),
    ]
    answers = await exchange(server, [get_schema(request) for request, _, _ in refusals])
    for (request, code, reason), answer in zip(refusals, answers):
        error = answer.get("error") or {}
        require(error.get("code") == code and (not reason or error.get("reason") == reason),
                "GetSchema of %r was answered %r" % (request, answer))


def case_schemas(server):
    """Clients ask for the schema of a configured symbol, of a member below it, per command version and per
    schema version, and of a definition of the server's namespace; refusals carry their codes and texts."""
    server.start(options=["--requireAuth=0"])
    asyncio.run(schema_answers(server))
    stop_cleanly(server)


NAMESPACE_CASES = ("admin_option", "admin_add_user")
# Cases whose working directory is a small file system of their own, in a user and mount namespace.
SMALL_DISK_CASES = ("logger_full_disk",)
SMALL_DISK = "size=64m,mode=0700"


# The SQLite store's file in the storage directory, and the exit status of a failed database operation and of
# a store that is not usable.
STORAGE_FILE = "storage.db"
DATABASE_EXIT = 8
STORAGE_EXIT = 11


def broken_pages(content, seed):
    """The file with 512 random bytes every 8 KiB past its first page: its header and table list read well, its
    rows do not."""
    broken = bytearray(content)
    bits = random.Random(seed)
    for at in range(4096, len(broken) - 512, 8192):
        broken[at:at + 512] = bits.randbytes(512)
    return bytes(broken)


def file_bytes(path):
    with open(path, "rb") as file:
        return file.read()


def refused_start(server, path, content, code, message, what):
    """Starts over the file as `content`: the start ends with `code` and `message`, and the file is as it was."""
    with open(path, "wb") as file:
        file.write(content)
    exit_code, out, err = server.run_once("--endpoint=http://127.0.0.1:%d" % free_port())
    said = out + err
    require(exit_code == code, "%s: the start exited with %d\n%s" % (what, exit_code, said))
    require(message in said, "%s: the start said %r, not %r" % (what, said, message))
    require(file_bytes(path) == content, "%s: the refused start changed the file" % what)
    server.check_lock_released()
    return said


def case_storage_files(server):
    """A storage file that is no database ends the start with exit 8 and a message that names the file and
    SQLite's reason; a file of no bytes, which SQLite takes for a new database, starts with the defaults,
    serves, and says so in one line."""
    path = os.path.join(server.work, STORAGE_FILE)
    set_project_name(server, PROJECT_NAME)
    # The one-shot run's close folded the write-ahead log into the file: it is whole.
    with open(path, "rb") as file:
        real = file.read()
    require(len(real) > 4 * 8192, "the storage file holds %d bytes" % len(real))
    forms = [
        ("half of a real file", real[:len(real) // 2], "database disk image is malformed"),
        ("the first 100 bytes of a real file", real[:100], "database disk image is malformed"),
        ("random bytes", random.Random(49).randbytes(8192), "file is not a database"),
        ("a text", b"PROJECTNAME=42\nThis is a text file, not a database.\n", "file is not a database"),
        ("broken pages", broken_pages(real, 49), "database disk image is malformed"),
    ]
    for name, content, reason in forms:
        said = refused_start(server, path, content, DATABASE_EXIT,
                             "Unable to open the storage database. %s: %s" % (path, reason), name)
        require("A database operation failed (HMI_E_DATABASE)" in said, "%s: the start said %r" % (name, said))

    with open(path, "wb"):
        pass
    server.start()
    line = "The storage file %s was empty and is started with defaults." % path
    said = [text for text in server.console() if "was empty" in text]
    require(said == [line], "the start said %r about the empty file, not %r" % (said, line))
    (read,) = asyncio.run(exchange(server, [{"symbol": "OrvixSrv.Config::PROJECTNAME"}]))
    require(succeeded(read) == "", "the empty file's start reads PROJECTNAME as %r" % read)
    stop_cleanly(server)
    require(os.path.getsize(path) > 0, "the empty file was left empty")


def case_storage_not_ours(server):
    """A valid database of another program as the storage file (one table invoices, made by Python's sqlite3)
    ends the start with exit 11, the file and its tables named, and is left as it was to the byte; a database
    without tables starts, serves and gets the store's tables."""
    import sqlite3

    path = os.path.join(server.work, STORAGE_FILE)
    connection = sqlite3.connect(path)
    connection.execute("CREATE TABLE invoices (number INTEGER PRIMARY KEY, customer TEXT, total REAL)")
    connection.executemany("INSERT INTO invoices (customer, total) VALUES (?, ?)", [("Acme", 12.5), ("Bolt", 7.25)])
    connection.commit()
    connection.close()
    said = refused_start(server, path, file_bytes(path), STORAGE_EXIT,
                         "Unable to open the storage database. %s: it holds the tables invoices and none of the "
                         "storage's (domain, value); the file is left as it is." % path, "another program's database")
    require("(HMI_E_STORAGE)" in said, "the refusal said %r" % said)
    require(not os.path.exists(path + "-wal"), "the refused start left a write-ahead log beside the file")

    os.remove(path)
    connection = sqlite3.connect(path)
    connection.execute("PRAGMA user_version = 3")
    connection.close()
    server.start()
    (read,) = asyncio.run(exchange(server, [{"symbol": "OrvixSrv.Config::PROJECTNAME"}]))
    require(succeeded(read) == "", "the start over a database without tables reads PROJECTNAME as %r" % read)
    stop_cleanly(server)
    connection = sqlite3.connect(path)
    tables = sorted(name for (name,) in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'"))
    connection.close()
    require({"domain", "value"} <= set(tables), "the database without tables got the tables %r" % tables)


# The writers of the killed server: each goes on until the server is killed or its count is done; the server is
# killed once each has had KILL_AFTER answers.
KILL_AFTER = 40
KILL_MOST = 5000
KILLED_USER_PASSWORD = "Kw4-operator-Zr8!x"


class Acknowledged:
    """What the server answered as done, in order, until it was killed."""

    def __init__(self):
        self.values = []
        self.users = []
        self.logins = 0


async def keep_writing(server, acknowledged, killed):
    """Writes the project name, adds users and fails logins, each from a connection of its own, one at a time,
    until the server is gone."""
    import websockets

    async def values(client):
        for number in range(KILL_MOST):
            value = "killed-%d" % number
            answer = await client.ask("ReadWrite", [{"symbol": PROJECT_NAME_SYMBOL, "writeValue": value}])
            require(not errors_of(answer), "writing %s failed: %r" % (value, answer))
            acknowledged.values.append(value)

    async def users(client):
        for number in range(KILL_MOST):
            user = "killed-user-%04d" % number
            answer = await client.ask("ReadWrite", [{"symbol": "OrvixUserManagement.AddUser", "writeValue": {
                "userName": user, "password": KILLED_USER_PASSWORD}}])
            require(not errors_of(answer), "adding %s failed: %r" % (user, answer))
            acknowledged.users.append(user)

    async def logins(_):
        for number in range(KILL_MOST):
            await fail_logins(server, [number])
            acknowledged.logins += 1

    async def until_killed(work):
        client = await connect(server)
        await log_in(server, client)
        try:
            await work(client)
        except (websockets.exceptions.WebSocketException, OSError, asyncio.TimeoutError):
            require(killed.is_set(), "a writer lost the server before it was killed")

    await asyncio.wait_for(asyncio.gather(*(until_killed(work) for work in (values, users, logins))), LOAD_SECONDS)


async def kill_while_writing(server):
    acknowledged = Acknowledged()
    killed = asyncio.Event()
    writing = asyncio.create_task(keep_writing(server, acknowledged, killed))
    deadline = time.monotonic() + LOAD_SECONDS
    while min(len(acknowledged.values), len(acknowledged.users), acknowledged.logins) < KILL_AFTER:
        require(not writing.done() or writing.exception() is None, "the writers ended: %r" % (
            writing.exception() if writing.done() else None))
        require(time.monotonic() < deadline, "the writers got %d, %d and %d answers" % (
            len(acknowledged.values), len(acknowledged.users), acknowledged.logins))
        await asyncio.sleep(0.05)
    killed.set()
    server.process.send_signal(signal.SIGKILL)
    server.process.wait()
    await writing
    return acknowledged


def check_after_kill(server, acknowledged):
    """Every answered write is there after the restart: the last project name or the one written after it, each
    added user with its group entry; the logger's file is whole and counts its rows."""
    async def stored(client):
        await log_in(server, client)
        answer = await client.ask("ReadWrite", [{"symbol": PROJECT_NAME_SYMBOL}, {"symbol": "ListUsers", "version": 2}])
        require(not errors_of(answer), "reading after the kill failed: %r" % answer)
        name, users = (command.get("readValue") for command in answer["commands"])
        return name, {user.get("name"): user for user in users or []}

    name, listed = asyncio.run(with_client(server, stored))
    last = int(acknowledged.values[-1].split("-")[1])
    require(name in ("killed-%d" % last, "killed-%d" % (last + 1)),
            "after %d answered writes of the project name it reads %r" % (len(acknowledged.values), name))
    missing = [user for user in acknowledged.users if (listed.get(user) or {}).get("groups") != ["__SystemUsers"]]
    require(not missing, "of %d added users %r are not listed with their group" % (len(acknowledged.users), missing))

    (check,) = logger_file_rows(server, "PRAGMA integrity_check")
    require(check == ("ok",), "the logger's file after the kill: %r" % (check,))
    rows, ids, pending = logger_file_rows(server, "SELECT COUNT(*), COUNT(DISTINCT id), SUM(pendingChange <> 0) "
                                          "FROM event_with_msg_or_alarm_as_payload")[0]
    counted = logger_file_rows(server, "SELECT value FROM state_variables WHERE name = 'current_log_entry'")[0][0]
    require(rows == ids == counted and not pending, "the logger's file holds %d rows, %d ids, %r half written, "
            "and counts %d" % (rows, ids, pending, counted))
    print("killed after %d project names, %d users and %d failed logins; the log holds %d rows" % (
        len(acknowledged.values), len(acknowledged.users), acknowledged.logins, rows))


async def with_client(server, work):
    client = await connect(server)
    try:
        return await work(client)
    finally:
        await client.connection.close()


def case_killed_while_writing(server):
    """SIGKILL while three clients write the configuration, add users and fail logins: after the restart every
    write the server answered is there (each user with its group entry), and the logger's file is whole."""
    start_requiring_logins(server)
    acknowledged = asyncio.run(kill_while_writing(server))
    server.out.close()
    server.err.close()
    server.start(options=["--requireAuth=2"])
    check_after_kill(server, acknowledged)
    stop_cleanly(server)


LOGGER_FILE = "logger.db"
SET_ASIDE_WARNING = "LOG_DATABASE_SET_ASIDE"


def case_logger_set_aside(server):
    """A logger.db that cannot be the log (random bytes, a text, broken pages, an older schema version, made
    with Python's sqlite3 and byte edits) is kept as backup_<time>.logger.db, as it was for the files SQLite
    cannot read, and a new log begins; one console line and a Warning at the start of the new log name both
    files and why."""
    import sqlite3

    path = os.path.join(server.work, LOGGER_FILE)
    set_project_name(server, PROJECT_NAME)
    real = file_bytes(path)
    require(len(real) > 4 * 4096, "the logger's file holds %d bytes" % len(real))
    outdated = os.path.join(server.work, "outdated.db")
    connection = sqlite3.connect(outdated)
    connection.execute("CREATE TABLE state_variables (name CHAR(255) UNIQUE NOT NULL, value INTEGER NOT NULL)")
    connection.execute("INSERT INTO state_variables VALUES ('current_db_schema_version', 52)")
    connection.commit()
    connection.close()
    forms = [
        ("random bytes", random.Random(50).randbytes(8192), "file is not a database", True),
        ("a text", b"This is a text file, not the log.\n" * 10, "file is not a database", True),
        ("broken pages", broken_pages(real, 50), "database disk image is malformed", True),
        ("schema version 52", file_bytes(outdated), "its schema version is 52, not 53", False),
    ]
    for name, content, reason, moved in forms:
        for old in os.listdir(server.work):
            if old.startswith("backup_") or old.startswith(LOGGER_FILE + "-"):
                os.remove(os.path.join(server.work, old))
        with open(path, "wb") as file:
            file.write(content)
        server.start()
        backups = [entry for entry in os.listdir(server.work) if entry.startswith("backup_")]
        require(len(backups) == 1 and re.fullmatch(r"backup_[0-9T_.-]+Z\.logger\.db", backups[0]),
                "%s: the start kept %r" % (name, backups))
        backup = os.path.join(server.work, backups[0])
        line = "The logger database %s (%s) was set aside as %s; a new log begins." % (path, reason, backup)
        said = [text for text in server.console() if "set aside" in text]
        require(said == [line], "%s: the console said %r, not %r" % (name, said, line))
        if moved:
            require(file_bytes(backup) == content, "%s: the kept file is not the file as it was" % name)
        else:
            kept = sqlite3.connect("file:%s?mode=ro" % backup, uri=True)
            version = kept.execute("SELECT value FROM state_variables").fetchall()
            kept.close()
            require(version == [(52,)], "%s: the kept file holds %r" % (name, version))
        events = events_once_started(server)
        warnings = [event for event in events if event.get("name") == SET_ASIDE_WARNING]
        require(len(warnings) == 1, "%s: the new log holds %r" % (name, [event.get("name") for event in events]))
        parameters = entry_parameters(warnings[0])
        require(parameters.get("1") == path and parameters.get("2") == backup and parameters.get("3") == reason and
                warnings[0]["payload"].get("severity") == 2, "%s: the Warning is %r" % (name, warnings[0]))
        stop_cleanly(server)


CASES = {
    "admin_add_user": case_admin_add_user,
    "admin_option": case_admin_option,
    "back_to_back": case_back_to_back,
    "config": case_config,
    "config_refusals": case_config_refusals,
    "definition_refusals": case_definition_refusals,
    "definitions": case_definitions,
    "files": case_files,
    "flood": case_flood,
    "memory": case_memory,
    "page": case_page,
    "schemas": case_schemas,
    "secrets": case_secrets,
    "server_commands": case_server_commands,
    "storm": case_storm,
    "subscriptions": case_subscriptions,
    "symbol_write_checks": case_symbol_write_checks,
    "storage_files": case_storage_files,
    "storage_not_ours": case_storage_not_ours,
    "logger_set_aside": case_logger_set_aside,
    "killed_while_writing": case_killed_while_writing,
    "endpoint_hints": case_endpoint_hints,
    "endpoints": case_endpoints,
    "stored_symbols": case_stored_symbols,
    "hints": case_hints,
    "logger_full_disk": case_logger_full_disk,
}


def case_arguments(cases, *extra):
    """The command line of an end-to-end file: the program, the project, the options `extra` names, the case."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--project", required=True)
    for option in extra:
        parser.add_argument(option, required=True)
    parser.add_argument("case", choices=sorted(cases))
    return parser.parse_args()


def main():
    arguments = case_arguments(CASES)
    if arguments.case in NAMESPACE_CASES:
        if os.environ.get(NAMESPACE_MARK) != "1":
            # The script that was run, as for the small disk: a file of its own registers its cases here.
            return in_own_namespace(sys.argv[1:], script=sys.argv[0])
        if not make_links():
            return SKIPPED
    if arguments.case in SMALL_DISK_CASES and os.environ.get(NAMESPACE_MARK) != "1":
        # The script that was run, which may register cases of its own on this harness.
        return in_own_namespace(sys.argv[1:], "-rm", "mount", script=sys.argv[0])
    work = tempfile.mkdtemp(prefix="orvix-e2e-")
    if arguments.case in SMALL_DISK_CASES:
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", SMALL_DISK, "tmpfs", work], capture_output=True,
                              text=True)
        if done.returncode != 0:
            print("SKIPPED: no file system can be mounted in the namespace (%s)" % done.stderr.strip())
            return SKIPPED
    server = Server(os.path.abspath(arguments.program), arguments.project, work)
    try:
        CASES[arguments.case](server)
    except (Failure, ImportError, OSError, subprocess.SubprocessError, asyncio.TimeoutError) as failure:
        server.kill()
        print("FAILED: %s: %s" % (type(failure).__name__, failure))
        print(server.output())
        return 1
    except BaseException:
        server.kill()
        print(server.output())
        raise
    shutil.rmtree(work, ignore_errors=True)
    if arguments.case in SMALL_DISK_CASES:
        subprocess.run(["umount", work], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
