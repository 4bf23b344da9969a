#!/usr/bin/python3
"""The service manager's web interface on a real user-mode manager with a real instance: its admission over raw
sockets and curl (hosts, origins, tokens, cookies, static files, paths), its POST commands and its JSON list,
and the pages in headless Chromium (the instance listed, one added with the form, listed and running, then
disabled). Tokens come from real handshake runs of the program, as the tray gets them.

    service_web_e2e.py --program PATH --project DIR CASE
"""

import asyncio
import html
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e as e2e  # noqa: E402
import service_e2e as service  # noqa: E402
from server_e2e import Failure, require  # noqa: E402

PATIENCE = e2e.PATIENCE_SECONDS
INVALID_TOKEN = "Invalid token - Please confirm your access rights by reopening this page using the SysTray"
PASSWORD = "Fj3+first admin-Qv8"


def raw_request(port, text):
    """The status, the head and the body of the answer to the request text sent as it stands."""
    with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as connection:
        connection.sendall(text.encode())
        answer = b""
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                break
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    head = head.decode(errors="replace")
    status = int(head.split(" ", 2)[1]) if head.startswith("HTTP/") else None
    # The pages escape their texts as character references; the checks read them as a browser shows them.
    return status, head, html.unescape(body.decode(errors="replace"))


def get(port, target, cookie=None, host=None):
    lines = ["GET %s HTTP/1.1" % target, "Host: %s" % (host or "127.0.0.1:%d" % port)]
    if cookie:
        lines.append("Cookie: service-sessionId=" + cookie)
    return raw_request(port, "\r\n".join(lines) + "\r\n\r\n")


def post(port, cookie, fields, origin=None):
    body = urllib.parse.urlencode(fields)
    lines = ["POST / HTTP/1.1", "Host: 127.0.0.1:%d" % port, "Origin: %s" % (origin or "http://127.0.0.1:%d" % port),
             "Content-Type: application/x-www-form-urlencoded", "Content-Length: %d" % len(body)]
    if cookie:
        lines.append("Cookie: service-sessionId=" + cookie)
    return raw_request(port, "\r\n".join(lines) + "\r\n\r\n" + body)


def session_cookie(head):
    found = re.search(r"\r\nSet-Cookie: service-sessionId=([0-9a-f]+); path=/; SameSite=Lax; HttpOnly;(\r\n|$)", head)
    return found.group(1) if found else None


def csrf_of(body):
    found = re.search(r'name="csrf_token" value="([0-9a-f]{128})"', body)
    require(found, "the page has no CSRF token:\n" + body[:2000])
    return found.group(1)


def handshake_token(case):
    """A one-time token, fetched as the tray does: a handshake run forwards it on its socket."""
    path = os.path.join(case.runtime, "OrvixServiceForwardPipe")
    handshake = subprocess.Popen([case.program, "--serviceHandshake"], cwd=case.work, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        forwarded = service.read_socket(path)
    finally:
        require(handshake.wait(timeout=PATIENCE) == 0, "the handshake exited with %s" % handshake.returncode)
    service.wait_until(lambda: not os.path.exists(path), "the forward socket gone")
    require(forwarded.get("token"), "the handshake forwarded %r" % forwarded)
    return forwarded["token"]


def instance_list(port, cookie):
    status, _, body = get(port, "/system_service_list_servers/json", cookie)
    require(status == 200, "the JSON list answered %s" % status)
    return {entry["serviceName"]: entry for entry in json.loads(body)}


def start_manager(case, instance_port):
    service.add_instance(case, "Plant1", instance_port)
    web_port = e2e.free_port()
    case.start("--serviceRun", "--serviceUsermode", "--serviceDir=" + case.service_dir,
               "--endpoint=http://127.0.0.1:%d" % web_port)
    service.wait_until(lambda: service.serves(instance_port) and service.instance_pids(case.service_dir, "Plant1"),
                       "the instance serving", e2e.START_SECONDS)
    service.wait_until(lambda: service.serves(web_port), "the web interface listening")
    return web_port


def case_web_admission(case):
    """Hosts, origins, tokens and cookies as the listener sees them, the static files without a session, and the
    refusals each in the main page with its status."""
    port = start_manager(case, e2e.free_port())

    status, head, body = get(port, "/", host="127.0.0.2:%d" % port)
    require(status == 400 and '<p class="error">Invalid host</p>' in body, "another loopback host: %s" % status)
    require("\r\nServer: Velmar HMI Server\r\n" in head, "no Server header in %r" % head)
    require(get(port, "/", host="localhost:%d" % (port + 1))[0] == 400, "localhost with another port was let in")
    status, _, body = post(port, None, {}, origin="https://localhost:%d" % port)
    require(status == 403 and "Invalid origin" in body, "an https origin: %s" % status)
    status, _, body = get(port, "/")
    require(status == 401 and INVALID_TOKEN in body, "no token: %s %r" % (status, body[:300]))
    status, _, body = get(port, "/system_service.lp")
    require(status == 404 and "Invalid path" in body, "the template was served: %s" % status)

    # Static files over curl, without cookie or token.
    done = subprocess.run(["curl", "-sS", "-D", "-", "-o", "/dev/null", "http://127.0.0.1:%d/css/system_service.css" % port],
                          capture_output=True, text=True, timeout=PATIENCE)
    require(done.returncode == 0 and re.search(r"(?im)^content-type: text/css", done.stdout),
            "the style sheet: %r" % done.stdout)

    token = handshake_token(case)
    status, head, body = get(port, "/?token=" + token)
    cookie = session_cookie(head)
    require(status == 200 and cookie and len(cookie) == 128, "the token's page: %s %r" % (status, head))
    require('data-name="Plant1"' in body, "the page does not list the instance")
    require(get(port, "/?token=" + token)[0] == 401, "a used token was taken again")
    status, head, _ = get(port, "/", cookie)
    require(status == 200 and session_cookie(head) is None, "the cookie's page: %s %r" % (status, head))

    # Curl as a browser: the cookie the page sets admits the next request.
    jar = os.path.join(case.work, "cookies")
    for target in ("/?token=" + handshake_token(case), "/system_service_list_servers"):
        done = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-b", jar, "-c", jar,
                               "http://127.0.0.1:%d%s" % (port, target)], capture_output=True, text=True,
                              timeout=PATIENCE)
        require(done.stdout == "200", "curl %s: %r %r" % (target, done.stdout, done.stderr))


def case_web_commands(case):
    """A POST with another session's CSRF token runs nothing; the add checks name the field; the JSON list shows
    the running instance with its pid, and a disabled one in state 3 after its process went."""
    instance_port = e2e.free_port()
    port = start_manager(case, instance_port)
    first = session_cookie(get(port, "/?token=" + handshake_token(case))[1])
    status, head, body = get(port, "/?token=" + handshake_token(case))
    second = session_cookie(head)
    second_csrf = csrf_of(body)
    first_csrf = csrf_of(get(port, "/", first)[2])
    require(first_csrf != second_csrf, "two sessions share a CSRF token")

    listed = instance_list(port, first)["Plant1"]
    require(listed["state"] == 1 and listed["pid"] in service.instance_pids(case.service_dir, "Plant1"),
            "the running instance: %r" % listed)
    require(listed["architecture"] == "linux-x64" and listed["serviceMode"] is True, "the members: %r" % listed)

    status, _, body = post(port, first, {"csrf_token": second_csrf, "disable": "Plant1"})
    require(status == 200 and "Session expired" in body, "another session's token: %s" % status)
    require(instance_list(port, first)["Plant1"]["state"] == 1, "the command ran with another session's token")

    for fields, word in (({"add_name": ""}, "name"), ({"add_name": "P2"}, "password"),
                         ({"add_name": "P2", "add_password": "x", "add_port": "0"}, "port"),
                         ({"add_name": "P2", "add_password": "x", "add_port": "2011", "add_port_ssl": "99999"},
                          "ssl port")):
        status, _, body = post(port, first, dict(fields, csrf_token=first_csrf))
        require(status == 200 and 'data-field="%s"' % word in body and "Invalid Parameter: %s" % word in body,
                "%r did not name %r" % (fields, word))

    status, _, body = post(port, first, {"csrf_token": first_csrf, "disable": "Plant1"})
    require(status == 200 and 'id="post_error"' not in body, "disable: %s %r" % (status, body[:500]))
    service.wait_until(lambda: instance_list(port, first)["Plant1"]["state"] == 3 and
                       not service.instance_pids(case.service_dir, "Plant1"), "the instance disabled and stopped")
    require("pid" not in instance_list(port, first)["Plant1"], "a stopped instance has a pid")
    status, _, body = post(port, first, {"csrf_token": first_csrf, "enable": "Nowhere"})
    require("Failed to enable service: " in body, "enabling no instance: %r" % body[:800])


async def browser_adds_and_disables(case, port, token, profile):
    import websockets

    require(os.access(e2e.CHROMIUM, os.X_OK), e2e.CHROMIUM + " is not installed")
    browser = subprocess.Popen([e2e.CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                "--no-default-browser-check", "--remote-debugging-address=127.0.0.1",
                                "--remote-debugging-port=0", "--user-data-dir=" + profile, "about:blank"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        deadline = time.monotonic() + e2e.BROWSER_SECONDS
        while not os.path.exists(port_file) or os.path.getsize(port_file) == 0:
            require(browser.poll() is None and time.monotonic() < deadline, "chromium opened no DevTools port")
            await asyncio.sleep(0.2)
        with open(port_file) as file:
            listing = "http://127.0.0.1:%d/json/list" % int(file.readline())
        with urllib.request.urlopen(listing, timeout=e2e.BROWSER_SECONDS) as answer:
            page = next(target for target in json.load(answer) if target.get("type") == "page")
        async with websockets.connect(page["webSocketDebuggerUrl"], max_size=None,
                                      open_timeout=e2e.BROWSER_SECONDS) as devtools:
            ids = iter(range(1, 1 << 30))

            async def call(method, **params):
                message_id = next(ids)
                await devtools.send(json.dumps({"id": message_id, "method": method, "params": params}))
                while True:
                    reply = json.loads(await asyncio.wait_for(devtools.recv(), e2e.BROWSER_SECONDS))
                    if reply.get("id") == message_id:
                        require("error" not in reply, "%s failed: %r" % (method, reply))
                        return reply["result"]

            async def evaluate(expression):
                result = await call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
                return result["result"].get("value")

            async def until(expression, what, seconds):
                deadline = time.monotonic() + seconds
                while time.monotonic() < deadline:
                    value = await evaluate(expression)
                    if value:
                        return value
                    await asyncio.sleep(0.3)
                shown = await evaluate("document.body ? document.body.innerText : ''")
                raise Failure("%s did not happen within %d s; the page shows:\n%s" % (what, seconds, shown))

            def row(name, attribute):
                return ("(document.querySelector('tr.server[data-name=\"%s\"]') || {getAttribute: () => null})"
                        ".getAttribute('%s')" % (name, attribute))

            await call("Page.navigate", url="http://127.0.0.1:%d/?token=%s" % (port, token))
            await until(row("Plant1", "data-name"), "the instance listed", e2e.BROWSER_SECONDS)
            # The token has left the address; the cookie carries the session.
            await until("location.search === ''", "the token dropped from the address", e2e.BROWSER_SECONDS)

            new_port = e2e.free_port()
            await evaluate(
                "(() => { const f = document.getElementById('add_form');"
                " f.add_name.value = 'Plant2'; f.add_port.value = '%d';"
                " f.add_password.value = %s; document.getElementById('add_password_confirm').value = %s;"
                " [...f.querySelectorAll('button')].find(b => b.textContent.trim() === 'Add').click(); return true; })()"
                % (new_port, json.dumps(PASSWORD), json.dumps(PASSWORD)))
            await until(row("Plant2", "data-name"), "the added instance listed", e2e.START_SECONDS)
            await until("(%s || '0') !== '0'" % row("Plant2", "data-pid"), "the added instance running",
                        e2e.START_SECONDS)
            service.wait_until(lambda: service.serves(new_port), "the added instance listening on %d" % new_port)

            await evaluate("document.querySelector('button[name=\"disable\"][value=\"Plant2\"]').click()")
            await until(row("Plant2", "data-enabled") + " === 'false'", "the instance shown disabled",
                        e2e.BROWSER_SECONDS)
            state = await until(
                "fetch('/system_service_list_servers/json').then(r => r.json())"
                ".then(l => (l.find(e => e.serviceName === 'Plant2') || {}).state === 3 ? 3 : 0)",
                "state 3 in the JSON list", e2e.BROWSER_SECONDS)
            require(state == 3, "the JSON list shows %r" % state)
    finally:
        browser.terminate()
        try:
            browser.wait(timeout=10)
        except subprocess.TimeoutExpired:
            browser.kill()
            browser.wait()


def case_web_browser(case):
    """Headless Chromium opens the address the tray would open, sees the instance, adds one with the form, sees it
    listed and running, disables it and sees state 3."""
    port = start_manager(case, e2e.free_port())
    token = handshake_token(case)
    profile = tempfile.mkdtemp(prefix="chromium-", dir=case.work)
    asyncio.run(browser_adds_and_disables(case, port, token, profile))
    # The password went to the instance's child run on its standard input, never a command line or a file.
    service.wait_until(lambda: not service.instance_pids(case.service_dir, "Plant2"), "the disabled instance stopped")
    for directory, _, files in os.walk(case.service_dir):
        for name in files:
            with open(os.path.join(directory, name), "rb") as file:
                require(PASSWORD.encode() not in file.read(), "the password stands in " + name)


CASES = {
    "web_admission": case_web_admission,
    "web_commands": case_web_commands,
    "web_browser": case_web_browser,
}


def main():
    return service.run_cases(CASES, "orvix-e2e-web-")


if __name__ == "__main__":
    sys.exit(main())
