#!/usr/bin/python3
"""Node.js extensions through the real server program: a copy of the sample extension NodeSample
(examples/extensions/NodeSample) configured in EXTENSIONS, prepared with Debian's npm offline, its local API
package @orvix/extension packed from sdk/node/orvix-extension into a folder of the case's own
(ORVIX_NODE_PACKAGES), and run by Debian's node as a child of the server.

    node_extension_e2e.py --program PATH --project DIR --sample DIR --sdk DIR CASE

The harness (Server, set_config, ask_commands, wait_until, ...) is server_e2e.py's. Every case runs in a fresh
temporary working directory on 127.0.0.1, with authentication off, and ends with a stop by SIGTERM.
"""

import asyncio
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e as harness  # noqa: E402
from server_e2e import Failure, require, wait_until  # noqa: E402

DOMAIN = "NodeSample"
ECHO = DOMAIN + ".Echo"
# npm never reaches a registry in these cases: the sample has no dependencies and its one package is local.
NPM_OFFLINE = {"npm_config_offline": "true", "npm_config_audit": "false", "npm_config_update_notifier": "false",
               "npm_config_fund": "false"}
TOKEN = re.compile(r"[0-9a-f]{128}")
FINISHED = 1
INIT = 261
# The wait for a new child after the old one was killed, as the extension's users are promised it.
RESTART_SECONDS = 15
# A command of the sample's copy that never answers, so that a request is in flight when its child dies.
HOLDING_MAIN = """"use strict";
const { Extension } = require("@orvix/extension");
const extension = new Extension();
extension.command("Echo", (command) => command.writeValue);
// Never answers; the file in the working directory tells the test that the request has arrived.
extension.command("Hold", () => {
  require("fs").writeFileSync("held", "");
  return new Promise(() => {});
});
extension.start();
"""
PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>NodeSample.Echo</title></head>
<body><p id="value"></p><p id="status">Connecting</p>
<script>
  // Reads the sample extension's command Echo with a write value and shows what it answers.
  const socket = new WebSocket("ws://" + location.host + "/");
  socket.onopen = () => socket.send(JSON.stringify({requestType: "ReadWrite", commands: [
    {symbol: "NodeSample.Echo", writeValue: "echoed in the browser", commandOptions: ["SendErrorMessage"]}]}));
  socket.onmessage = (message) => {
    const command = (JSON.parse(message.data).commands || [])[0] || {};
    if (command.error) { document.getElementById("status").textContent = JSON.stringify(command.error); return; }
    document.getElementById("value").textContent = command.readValue;
    document.getElementById("status").textContent = "answered";
  };
</script></body></html>
"""


class Sample:
    """A copy of the sample extension and the local API package folder of one case."""

    def __init__(self, server, sample, sdk):
        self.directory = os.path.join(server.work, "extensions", DOMAIN)
        shutil.copytree(sample, self.directory)
        self.packages = os.path.join(server.work, "packages")
        os.makedirs(self.packages)
        packed = subprocess.run(["npm", "pack", "--pack-destination", self.packages], cwd=sdk, capture_output=True,
                                text=True, env=dict(os.environ, **NPM_OFFLINE), timeout=120)
        require(packed.returncode == 0, "npm pack failed: " + packed.stderr)
        # The server and every child it starts see these: npm stays offline, the package is found here.
        os.environ.update(NPM_OFFLINE)
        os.environ["ORVIX_NODE_PACKAGES"] = self.packages
        os.environ.pop("ORVIX_EXT_WS_TOKEN", None)

    def path(self, *parts):
        return os.path.join(self.directory, *parts)

    def set_defaults(self, **defaults):
        """Changes the defaults of the copy's schema, which a first start takes as its configuration."""
        with open(self.path(DOMAIN + ".Schema.json")) as file:
            schema = json.load(file)
        for key, value in defaults.items():
            schema["properties"][key]["default"] = value
        with open(self.path(DOMAIN + ".Schema.json"), "w") as file:
            json.dump(schema, file)

    def add_command(self, name):
        """Declares one more command in the copy's manifest."""
        with open(self.path(DOMAIN + ".Config.json")) as file:
            manifest = json.load(file)
        manifest["symbols"][name] = {"readValue": {"function": True}, "writeValue": {}}
        with open(self.path(DOMAIN + ".Config.json"), "w") as file:
            json.dump(manifest, file)

    def configure(self, server):
        harness.set_config(server, 'EXTENSIONS::%s={"NAME":"%s","PATH":%s,"ENABLED":true,"STARTUPTYPE":0}'
                           % (DOMAIN, DOMAIN, json.dumps(self.directory)), "REQUIREAUTH=0")


def echo(server, value, symbol=ECHO):
    (command,) = harness.ask_commands(server, {"requestType": "ReadWrite", "commands": [
        {"symbol": symbol, "writeValue": value, "commandOptions": ["SendErrorMessage"]}]})
    return command


def wait_for_echo(server, seconds=harness.PATIENCE_SECONDS, symbol=ECHO):
    """Until the extension answers Echo; its answer."""
    answered = [{}]

    def answers():
        answered[0] = echo(server, "ready?", symbol)
        return "error" not in answered[0]

    try:
        wait_until(answers, "", seconds)
    except Failure:
        raise Failure("the extension never answered Echo: %r\n%s" % (answered[0], server.output()))


def domain_entry(server):
    (listing,) = harness.ask_commands(server, {"requestType": "ReadWrite", "commands": [{"symbol": "ListDomains"}]})
    return (harness.succeeded(listing) or {}).get(DOMAIN) or {}


def children(pid, name):
    """The ids of the processes named `name` whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as file:
                fields = file.read().rsplit(")", 1)
            command = fields[0].split("(", 1)[1]
            parent = int(fields[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        if parent == pid and command == name:
            found.append(int(entry))
    return found


def node_child(server):
    found = []
    wait_until(lambda: found.extend(children(server.process.pid, "node")) or found,
               "the server has no node child:\n" + server.output(), harness.PATIENCE_SECONDS)
    return found[0]


def environment_of(pid):
    with open("/proc/%d/environ" % pid, "rb") as file:
        entries = file.read().split(b"\0")
    return dict(entry.decode(errors="replace").split("=", 1) for entry in entries if b"=" in entry)


def log_entries(server, name):
    """The parameters of the log entries of that name in the event list, oldest first."""
    listed = harness.ask(server, {"requestType": "ReadWrite", "commands": [
        {"symbol": "OrvixSqliteLogger.ListEvents", "limit": 100000}]}).get("readValue") or []
    entries = [entry for entry in listed if entry.get("name") == name]
    entries.sort(key=lambda entry: entry.get("timeRaised") or entry.get("timeReceived") or "")
    return [harness.entry_parameters(entry) for entry in entries]


def stop_without_children(server):
    pid = server.process.pid
    code = server.stop()
    require(code == 0, "the server exited with %d after SIGTERM" % code)
    require(not children(pid, "node"), "a node child outlived the server")
    leftover = subprocess.run(["pgrep", "-f", server.work], capture_output=True, text=True).stdout.split()
    require(not leftover, "processes of the case are left: %s" % leftover)
    server.check_lock_released()


def case_node_echo(server, sample, sdk):
    """Echo answers its write value over WebSocket; the child runs node on the built script with the endpoint's
    address, the log level and the domain, in <working directory>/NodeSample, with a 128-digit token that the
    server itself has not; npm's result is kept by the lock file's MD5 until the lock file changes; SIGTERM
    ends the server with exit code 0 and no node child left."""
    extension = Sample(server, sample, sdk)
    extension.configure(server)
    server.start()
    wait_for_echo(server)
    for value in ("plain text", {"list": [1, 2.5, "x"], "nested": {"flag": True}}, 0, None):
        require(harness.succeeded(echo(server, value)) == value, "Echo of %r answered otherwise" % (value,))

    child = node_child(server)
    with open("/proc/%d/cmdline" % child, "rb") as file:
        words = [word.decode() for word in file.read().split(b"\0") if word]
    script = extension.path("dist", "main.js")
    require(len(words) == 7 and words[1] == script and re.fullmatch(r"ws://127\.0\.0\.1:\d+", words[2]) and
            words[3:] == ["--logLevel", "warning", "--domain", DOMAIN], "the child runs %r" % words)
    require(os.path.realpath("/proc/%d/cwd" % child) == os.path.realpath(os.path.join(server.work, DOMAIN)),
            "the child runs in %s" % os.path.realpath("/proc/%d/cwd" % child))
    require(TOKEN.fullmatch(environment_of(child).get("ORVIX_EXT_WS_TOKEN", "")), "the child has no token")
    require("ORVIX_EXT_WS_TOKEN" not in environment_of(server.process.pid), "the server holds a token")
    entry = domain_entry(server)
    require(entry.get("debuggerAttached") is False and "error" not in entry, "ListDomains shows %r" % entry)

    with open(extension.path("package-lock.json"), "rb") as file:
        digest = hashlib.md5(file.read()).hexdigest()
    with open(extension.path("package-lock.md5")) as file:
        require(file.read() == digest, "package-lock.md5 does not hold the lock file's MD5")
    require(os.path.isdir(extension.path("node_modules", "@orvix", "extension")), "the local package is missing")
    stop_without_children(server)

    # A second start keeps the tree; an edited lock file installs it anew.
    marker = extension.path("node_modules", "kept-marker")
    open(marker, "w").close()
    server.start()
    wait_for_echo(server)
    require(os.path.exists(marker), "the second start installed node_modules again")
    stop_without_children(server)
    with open(extension.path("package-lock.json"), "a") as file:
        file.write("\n")
    server.start()
    wait_for_echo(server)
    require(not os.path.exists(marker), "the edited lock file left node_modules as it was")
    with open(extension.path("package-lock.json"), "rb") as file:
        edited = hashlib.md5(file.read()).hexdigest()
    with open(extension.path("package-lock.md5")) as file:
        require(file.read() == edited, "package-lock.md5 was not written again")
    stop_without_children(server)


def case_node_restarts(server, sample, sdk):
    """A request in flight when the child is killed ends with FINISHED, and a new child answers within 15 s;
    without dist/main.js reads answer INIT and the domain lists the start's error; with extensionHostMaxReloads
    0 the start is tried 11 times, then "Too many retries" and NotRunning."""
    extension = Sample(server, sample, sdk)
    with open(extension.path("dist", "main.js"), "w") as file:
        file.write(HOLDING_MAIN)
    extension.add_command("Hold")
    extension.set_defaults(extensionHostReloadInterval="PT0.2S", extensionHostMaxReloads=0)
    extension.configure(server)
    server.start()
    wait_for_echo(server)
    asyncio.run(killed_while_holding(server))
    began = time.monotonic()
    wait_for_echo(server, RESTART_SECONDS)
    require(time.monotonic() - began <= RESTART_SECONDS, "the new child answered after more than 15 s")
    stop_without_children(server)

    os.remove(extension.path("dist", "main.js"))
    server.start()
    failed = "Failed to start extension: Unable to start process: Missing main.js script"

    def given_up():
        return any(entry.get("1") == "Too many retries" for entry in log_entries(server, "NODE_EXTENSION_LOAD_ERROR"))

    wait_until(given_up, "the start was never given up:\n" + server.output(), harness.PATIENCE_SECONDS)
    errors = [entry.get("1") for entry in log_entries(server, "NODE_EXTENSION_LOAD_ERROR")
              if entry.get("0") == DOMAIN]
    require(errors.count(failed) == 11 and errors[-1] == "Too many retries", "the starts were logged as %r" % errors)
    command = echo(server, "x")
    require((command.get("error") or {}).get("code") == INIT, "a read answered %r" % command)
    entry = domain_entry(server)
    require(entry.get("state") == "NotRunning", "the domain is listed as %r" % entry)
    error = entry.get("error") or {}
    require(error.get("code") == 258 and error.get("position") == "Unable to start process: Missing main.js script",
            "the domain's error is %r" % entry)
    stop_without_children(server)


async def killed_while_holding(server):
    """Sends Hold, kills the child while it is held and expects FINISHED as its answer."""
    import websockets

    async with websockets.connect("ws://127.0.0.1:%d/" % server.port, open_timeout=30) as connection:
        await connection.send(json.dumps({"requestType": "ReadWrite", "commands": [
            {"symbol": DOMAIN + ".Hold", "writeValue": 1, "commandOptions": ["SendErrorMessage"]}]}))
        child = node_child(server)
        held = os.path.join(server.work, DOMAIN, "held")
        wait_until(lambda: os.path.exists(held), "Hold never reached the child", harness.PATIENCE_SECONDS)
        os.kill(child, signal.SIGKILL)
        answer = json.loads(await asyncio.wait_for(connection.recv(), harness.PATIENCE_SECONDS))
    (command,) = answer.get("commands") or [{}]
    require((command.get("error") or {}).get("code") == FINISHED, "the held request ended with %r" % answer)


def case_node_browser(server, sample, sdk):
    """A page of the project read in headless Chromium shows what NodeSample.Echo answers it."""
    extension = Sample(server, sample, sdk)
    extension.configure(server)
    with open(os.path.join(server.work, "project", "node_echo.html"), "w") as file:
        file.write(PAGE)
    server.start()
    wait_for_echo(server)
    profile = tempfile.mkdtemp(prefix="chromium-", dir=server.work)
    shown = asyncio.run(page_text(server.url() + "node_echo.html", profile))
    require(shown == "echoed in the browser", "the page shows %r" % shown)
    stop_without_children(server)


async def page_text(url, profile):
    """The text of the element "value" once the page's status says it was answered."""
    import websockets

    require(os.access(harness.CHROMIUM, os.X_OK), harness.CHROMIUM + " is not installed")
    browser = subprocess.Popen([harness.CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
                                "--user-data-dir=" + profile, "about:blank"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        deadline = time.monotonic() + harness.BROWSER_SECONDS
        while not os.path.exists(port_file) or os.path.getsize(port_file) == 0:
            require(browser.poll() is None and time.monotonic() < deadline, "chromium opened no DevTools port")
            await asyncio.sleep(0.2)
        with open(port_file) as file:
            listing = "http://127.0.0.1:%d/json/list" % int(file.readline())
        with urllib.request.urlopen(listing, timeout=harness.BROWSER_SECONDS) as answer:
            page = next(target for target in json.load(answer) if target.get("type") == "page")
        async with websockets.connect(page["webSocketDebuggerUrl"], max_size=None) as devtools:
            async def call(message_id, method, **params):
                await devtools.send(json.dumps({"id": message_id, "method": method, "params": params}))
                while True:
                    reply = json.loads(await asyncio.wait_for(devtools.recv(), harness.BROWSER_SECONDS))
                    if reply.get("id") == message_id:
                        return reply.get("result") or {}

            await call(1, "Page.navigate", url=url)
            shown = ["", ""]
            for message_id in range(2, 2 + harness.BROWSER_SECONDS * 5):
                result = await call(message_id, "Runtime.evaluate", returnByValue=True, expression=(
                    "JSON.stringify([(document.getElementById('value') || {}).textContent || '',"
                    " (document.getElementById('status') || {}).textContent || ''])"))
                shown = json.loads(result.get("result", {}).get("value") or '["", ""]')
                if shown[1] == "answered":
                    return shown[0]
                await asyncio.sleep(0.2)
            raise Failure("the page never showed an answer: %r" % shown)
    finally:
        browser.terminate()
        browser.wait()


CASES = {"node_echo": case_node_echo, "node_restarts": case_node_restarts, "node_browser": case_node_browser}


def run_case(cases, arguments):
    """Runs the case of the command line with a server in a fresh working directory, given the sample's copy
    and the SDK folder; 0 when it passed."""
    work = tempfile.mkdtemp(prefix="orvix-e2e-")
    server = harness.Server(arguments.program, arguments.project, work)
    try:
        cases[arguments.case](server, arguments.sample, arguments.sdk)
    except Failure as failure:
        print("FAILED: %s\n%s" % (failure, server.output()))
        return 1
    finally:
        server.kill()
    shutil.rmtree(work, ignore_errors=True)
    print("ok")
    return 0


def main():
    arguments = harness.case_arguments(CASES, "--sample", "--sdk")
    for program in ("node", "npm"):
        require(shutil.which(program) is not None, program + " is not installed")
    return run_case(CASES, arguments)


if __name__ == "__main__":
    sys.exit(main())
