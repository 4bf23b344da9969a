#!/usr/bin/python3
"""The real server program from the outside: one-shot configuration commands, a served page read by curl,
by a WebSocket client and by a headless browser, then a stop by SIGTERM; and the first administrator, set by
the command line or by a local client, before which no other machine reaches the server.

    server_e2e.py --program PATH --project DIR config|page|admin_option|admin_add_user

Every case runs in a fresh temporary working directory on 127.0.0.1. The administrator cases run the server
in a network namespace of their own (unshare -rn) with a veth pair, 10.200.0.1 for the server and 10.200.0.2
for a client of another machine; without the right to make one they exit with 77, which CTest counts as
skipped. A tool the case needs that is missing fails the case.
"""

import argparse
import asyncio
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

START_SECONDS = 120
STOP_SECONDS = 60
BROWSER_SECONDS = 60
LOCK_FILES = ("OrvixSrv.lock", "OrvixSrv.lock.pid")
PROJECT_NAME = "E2E project"
CHROMIUM = "/usr/bin/chromium"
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


class Failure(Exception):
    pass


def require(condition, text):
    if not condition:
        raise Failure(text)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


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

    def start(self, endpoints=("http://127.0.0.1:%d",), options=()):
        """Starts the server on the endpoints (each with the port put in) and waits until 127.0.0.1 listens."""
        self.port = free_port()
        self.out = open(os.path.join(self.work, "server.out"), "w")
        self.err = open(os.path.join(self.work, "server.err"), "w")
        self.process = subprocess.Popen(self.base + ["--endpoint=" + (endpoint % self.port) for endpoint in endpoints]
                                        + list(options), cwd=self.work, stdout=self.out, stderr=self.err)
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            require(self.process.poll() is None, "the server ended with %s before it listened" % self.process.returncode)
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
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


def case_config(server):
    set_project_name(server, "X")
    server.check_lock_released()
    code, out, err = server.run_once("--config=PROJECTNAME")
    require(code == 0, "--config exited with %d\n%s%s" % (code, out, err))
    require('"X"' in out.splitlines(), "--config printed %r" % out)
    server.check_lock_released()


def fetch_page(server):
    curl = shutil.which("curl")
    require(curl is not None, "curl is not installed")
    done = subprocess.run([curl, "-sS", "-f", "--max-time", "30", server.url()], capture_output=True, text=True)
    require(done.returncode == 0, "curl failed with %d: %s" % (done.returncode, done.stderr))
    require('id="value"' in done.stdout, "the page is not the sample project's:\n" + done.stdout[:2000])


async def read_project_name(server):
    import websockets

    request = {"requestType": "ReadWrite", "commands": [{"symbol": "OrvixSrv.Config::PROJECTNAME"}]}
    async with websockets.connect("ws://127.0.0.1:%d/" % server.port, open_timeout=30) as connection:
        await connection.send(json.dumps(request))
        answer = json.loads(await asyncio.wait_for(connection.recv(), 30))
    commands = answer.get("commands") or []
    require(len(commands) == 1, "the answer holds no command: %r" % answer)
    require(commands[0].get("symbol") == "OrvixSrv.Config::PROJECTNAME", "the answer names another symbol: %r" % answer)
    require("error" not in commands[0], "the read failed: %r" % answer)
    require(commands[0].get("readValue") == PROJECT_NAME, "the answer holds %r" % answer)


async def browser_sees_value(server, profile):
    """Opens the page in headless Chromium and waits, through its DevTools socket, until the element "value"
    shows the project name."""
    import websockets

    require(os.access(CHROMIUM, os.X_OK), CHROMIUM + " is not installed")
    browser = subprocess.Popen([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                "--no-default-browser-check", "--remote-debugging-address=127.0.0.1",
                                "--remote-debugging-port=0", "--user-data-dir=" + profile, "about:blank"],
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

            await call("Page.navigate", url=server.url())
            shown = None
            status = None
            while time.monotonic() < deadline:
                result = await call("Runtime.evaluate", returnByValue=True, expression=(
                    "JSON.stringify([(document.getElementById('value') || {}).textContent || '',"
                    " (document.getElementById('status') || {}).textContent || ''])"))
                shown, status = json.loads(result["result"].get("value") or '["", ""]')
                if shown:
                    break
                await asyncio.sleep(0.2)
            require(shown == PROJECT_NAME, "the browser shows %r (status %r)" % (shown, status))
    finally:
        browser.terminate()
        try:
            browser.wait(timeout=10)
        except subprocess.TimeoutExpired:
            browser.kill()
            browser.wait()


def case_page(server):
    # Checked first: a missing module fails the case before the server starts.
    import websockets  # noqa: F401

    set_project_name(server, PROJECT_NAME)
    server.start()
    fetch_page(server)
    asyncio.run(read_project_name(server))
    profile = tempfile.mkdtemp(prefix="chromium-", dir=server.work)
    asyncio.run(browser_sees_value(server, profile))
    code = server.stop()
    require(code == 0, "the server exited with %d after SIGTERM" % code)
    server.check_lock_released()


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


async def exchange(host, port, request, source=None):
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
    return asyncio.run(exchange(host, server.port, request, source))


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


def in_own_namespace(arguments):
    """Runs this script again inside a user and network namespace; its result, or SKIPPED when none can be
    made."""
    try:
        probe = subprocess.run(["unshare", "-rn", "true"], capture_output=True, text=True)
        reason = probe.stderr.strip() if probe.returncode != 0 else None
    except OSError as error:
        reason = str(error)
    if reason is not None:
        print("SKIPPED: no network namespace can be made here (unshare -rn: %s)" % reason)
        return SKIPPED
    environment = dict(os.environ, **{NAMESPACE_MARK: "1"})
    return subprocess.run(["unshare", "-rn", sys.executable, os.path.abspath(__file__)] + arguments,
                          env=environment).returncode


def make_links():
    for command in NAMESPACE_LINKS:
        try:
            done = subprocess.run(command, capture_output=True, text=True)
            reason = done.stderr.strip() if done.returncode != 0 else None
        except OSError as error:
            reason = str(error)
        if reason is not None:
            print("SKIPPED: the namespace's veth pair cannot be made (%s: %s)" % (" ".join(command), reason))
            return False
    return True


CASES = {"config": case_config, "page": case_page, "admin_option": case_admin_option,
         "admin_add_user": case_admin_add_user}
NAMESPACE_CASES = ("admin_option", "admin_add_user")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--project", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    arguments = parser.parse_args()
    if arguments.case in NAMESPACE_CASES:
        if os.environ.get(NAMESPACE_MARK) != "1":
            return in_own_namespace(sys.argv[1:])
        if not make_links():
            return SKIPPED
    work = tempfile.mkdtemp(prefix="orvix-e2e-")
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
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
